# Install rules and Debian packaging (cpack -G DEB).
