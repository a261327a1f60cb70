// Compiles the shared precompiled header once; every product target reuses it.
