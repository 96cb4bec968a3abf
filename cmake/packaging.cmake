# The version in the programs that show it.
target_compile_definitions(fenix-image PRIVATE FENIX_VERSION="${PROJECT_VERSION}")
