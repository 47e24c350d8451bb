// Writes the window's icon as the files the desktop's icon theme takes:
//   ostrel-render-icon OUT.png OUT.svg
#include <cstdio>
#include <fstream>
#include <string>

#include "icon_files.hpp"

namespace {

bool write(const char* path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  if (file) return true;
  std::fprintf(stderr, "ostrel-render-icon: cannot write %s\n", path);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ostrel-render-icon OUT.png OUT.svg\n");
    return 2;
  }
  const bool png = write(argv[1], ostrel::icon_png(ostrel::build_window_icon()));
  const bool svg = write(argv[2], ostrel::icon_svg());
  return png && svg ? 0 : 1;
}
