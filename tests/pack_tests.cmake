# Tests of the host packer (included when patch-pack is built).

# In-process: command line, link resolution, the streamed cipher, progress,
# the sync before the rename into place (syncfs and rename are wrapped to
# note their order), swaps in the source after its scan or right before an
# entry is opened (mkdtemp and openat are wrapped to make them then).
# The mode rule is held against the runner's own ownership check.
patch_add_test(pack_unit_test SOURCES pack_unit_test.cc open_hook.cc LIBS patch_pack_core patch_runner_core)
target_link_options(pack_unit_test PRIVATE -Wl,--wrap=syncfs -Wl,--wrap=rename -Wl,--wrap=mkdtemp
  -Wl,--wrap=openat64)

# The built patch-pack end to end (label e2e: the valgrind run watches the
# tools these start). The round trip also runs the runner, whose marker file
# all runner tests share, so those take turns.
# pack_test takes the manifest size limit from the code the device uses.
patch_add_test(pack_test SOURCES pack_test.cc LIBS patch_verify PROPERTIES LABELS e2e)
patch_add_test(pack_roundtrip_test SOURCES pack_roundtrip_test.cc
  PROPERTIES RESOURCE_LOCK patch_marker LABELS e2e)
foreach(t pack_test pack_roundtrip_test)
  target_compile_definitions(${t} PRIVATE PATCH_PACK_BINARY="$<TARGET_FILE:patch-pack>"
    PATCH_TEST_VERSION="${PROJECT_VERSION}")
  add_dependencies(${t} patch-pack patch-runner-e2e patch-runner-signed-e2e)
endforeach()

# The runner's test of the bundled example packs it with patch-pack first.
target_compile_definitions(runner_test PRIVATE PATCH_PACK_BINARY="$<TARGET_FILE:patch-pack>")
add_dependencies(runner_test patch-pack)
