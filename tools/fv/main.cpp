// ferncliff-fv: lists and edits a firmware image of OVMF's layout.
//
//   ferncliff-fv list IMAGE
//   ferncliff-fv extract-dxe IMAGE OUT
//   ferncliff-fv insert IMAGE OUT FFS...
//
// `insert` puts each FFS file into the DXE volume's free space, recompresses
// the volume and writes the rebuilt image to OUT. Exit status 0 on success,
// 1 when a file cannot be read or written, 2 for an image or FFS file this
// tool does not understand or that does not fit (the message says why).
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/fv/Volume.h"

namespace {

using namespace ferncliff::fv;

constexpr int kExitIo = 1;
constexpr int kExitRefused = 2;

struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError(path + ": cannot be read");
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
  out.close();
  if (!out) throw IoError(path + ": cannot be written");
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Lists a firmware image of OVMF's layout, extracts its DXE volume, inserts FFS files."};
  // At most one: the check for none comes after parsing, so that --version
  // needs none.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", std::string("ferncliff-fv ") + FERNCLIFF_VERSION);
  std::string image, out;
  std::vector<std::string> files;
  CLI::App *list = app.add_subcommand("list", "the volumes and files, nested as they are");
  list->add_option("image", image, "firmware image")->required();
  CLI::App *extract = app.add_subcommand("extract-dxe", "writes the decompressed DXE volume");
  extract->add_option("image", image, "firmware image")->required();
  extract->add_option("out", out, "file for the DXE volume")->required();
  CLI::App *insert = app.add_subcommand("insert", "inserts FFS files into the DXE volume");
  insert->add_option("image", image, "firmware image")->required();
  insert->add_option("out", out, "file for the rebuilt image")->required();
  insert->add_option("ffs", files, "FFS files, in order")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitRefused;
  }
  if (app.get_subcommands().empty()) {
    std::cerr
        << "ferncliff-fv: a subcommand is required: list, extract-dxe or insert (see --help)\n";
    return kExitRefused;
  }
  try {
    FirmwareImage firmware = FirmwareImage::Open(ReadAll(image));
    if (*list) {
      std::cout << firmware.Listing();
    } else if (*extract) {
      WriteAll(out, firmware.DxeVolume());
    } else {
      for (const std::string &file : files) {
        size_t at = firmware.Insert(ReadAll(file));
        std::cerr << "ferncliff-fv: " << file << " at DXE volume offset 0x" << std::hex << at
                  << std::dec << "\n";
      }
      Bytes rebuilt = firmware.Rebuild();
      WriteAll(out, rebuilt);
      std::cerr << "ferncliff-fv: " << firmware.DxeFree() << " bytes left free in the DXE volume\n";
    }
    return 0;
  } catch (const Refused &refused) {
    std::cerr << "ferncliff-fv: " << refused.what() << "\n";
    return kExitRefused;
  } catch (const IoError &error) {
    std::cerr << "ferncliff-fv: " << error.what() << "\n";
    return kExitIo;
  }
}
