// Compiles the shared precompiled header of the tests once; every test target reuses it.
