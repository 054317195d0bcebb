// The formatter as a program, for whole-process timing beside jq and python's json.tool:
// reads the file named on the command line, writes it formatted (two-space indentation).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "quib/templates/format_json.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quib_format_json FILE\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "quib_format_json: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string text(std::filesystem::file_size(argv[1]), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const std::string formatted = quib::templates::format_json(text, "  ");
  std::fwrite(formatted.data(), 1, formatted.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
