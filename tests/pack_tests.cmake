# Tests of the host packer (included when patch-pack is built).
