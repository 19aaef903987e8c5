# The fuzz targets: each <name> is tests/fuzz/<name>_fuzz.cpp with its seed
# corpus in tests/fuzz/corpus/<name>/. Included by CMakeLists.txt (the
# libFuzzer builds) and replay.cmake (the corpus replay in every build).
set(fuzz_names
  cfg_read
  framed_reader
  msg_unpack
  octstr_parse_long
  octstr_url_decode
)
