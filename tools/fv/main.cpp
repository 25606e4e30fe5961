// ferncliff-fv: lists and edits a firmware image of OVMF's layout.
//
//   ferncliff-fv list IMAGE
//   ferncliff-fv extract-dxe IMAGE OUT
//   ferncliff-fv insert IMAGE OUT FFS...
//
// `insert` puts each FFS file into the DXE volume's free space, recompresses
// the volume and writes the rebuilt image to OUT. Exit status 0 on success,
// 1 when a file cannot be read or written, 2 for an input this tool does not
// take (not a regular file, too large, an image or FFS file it does not
// understand or that does not fit; the message says why). OUT is written
// through a temporary file beside it and a rename, so a failed write leaves
// whatever was there untouched.
#include <CLI/CLI.hpp>

#include <iostream>
#include <new>

#include "tools/fv/Input.h"
#include "tools/fv/Volume.h"
#include "tools/outputs/Outputs.h"

namespace {

using namespace ferncliff::fv;

constexpr int kExitIo = 1;
constexpr int kExitRefused = 2;
// No firmware image or FFS file this tool reads is larger.
constexpr size_t kLargestInput = 64u << 20;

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
  auto fail = [](int code, const std::string &why) {
    std::cerr << "ferncliff-fv: " << why << "\n";
    return code;
  };
  try {
    // The output is checked before the work, which may take seconds.
    ferncliff::OutputSet outputs;
    if (!*list) outputs.Add("OUT", out);
    FirmwareImage firmware = FirmwareImage::Open(ReadInput(image, kLargestInput));
    if (*list) {
      std::cout << firmware.Listing();
    } else if (*extract) {
      Bytes volume = firmware.DxeVolume();
      outputs.WriteAll({std::string(volume.begin(), volume.end())});
    } else {
      for (const std::string &file : files) {
        size_t at = firmware.Insert(ReadInput(file, kLargestInput));
        std::cerr << "ferncliff-fv: " << file << " at DXE volume offset 0x" << std::hex << at
                  << std::dec << "\n";
      }
      Bytes rebuilt = firmware.Rebuild();
      outputs.WriteAll({std::string(rebuilt.begin(), rebuilt.end())});
      std::cerr << "ferncliff-fv: " << firmware.DxeFree() << " bytes left free in the DXE volume\n";
    }
    return 0;
  } catch (const Refused &refused) {
    return fail(kExitRefused, refused.what());
  } catch (const InputError &error) {
    return fail(kExitIo, error.what());
  } catch (const ferncliff::OutputArgumentError &error) {
    return fail(kExitRefused, error.what());
  } catch (const ferncliff::OutputError &error) {
    return fail(kExitIo, error.what());
  } catch (const std::bad_alloc &) {
    return fail(kExitIo, "out of memory");
  } catch (const std::exception &error) {
    return fail(kExitIo, error.what());
  }
}
