// make-ffs: the image build's packer of a DXE driver into an FFS file.
//
//   make-ffs OUT --guid GUID --pe32 IMAGE --ui NAME --version TEXT
//            [--depex GUID[,GUID...]] [--depex-file FILE]
//
// Sections in the order firmware build tools commonly write them: the
// dependency expression, the image, the name, the version. Without --depex
// the file has no dependency section. --depex-file also writes the bare
// expression, the DXE_DEPEX file of the binary module INF. Exit status 2 on
// bad arguments.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tools/fv/Ffs.h"

using namespace ferncliff::fv;

namespace {

Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refused(path + ": cannot be read");
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool WriteAll(const std::string &path, const Bytes &bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write((const char *)bytes.data(), (std::streamsize)bytes.size());
  stream.close();
  if (!stream) std::cerr << "make-ffs: " << path << ": cannot be written\n";
  return (bool)stream;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    if (argc < 2)
      throw Refused(
          "usage: make-ffs OUT --guid GUID --pe32 IMAGE --ui NAME --version TEXT [--depex "
          "GUID,...] [--depex-file FILE]");
    std::string out = argv[1], guid, pe32, ui, version, depex_file;
    std::vector<Guid> depex;
    bool has_depex = false;
    for (int i = 2; i < argc; i += 2) {
      std::string option = argv[i];
      if (i + 1 >= argc) throw Refused(option + " needs a value");
      std::string value = argv[i + 1];
      if (option == "--guid") {
        guid = value;
      } else if (option == "--pe32") {
        pe32 = value;
      } else if (option == "--ui") {
        ui = value;
      } else if (option == "--version") {
        version = value;
      } else if (option == "--depex-file") {
        depex_file = value;
      } else if (option == "--depex") {
        has_depex = true;
        std::istringstream list(value);
        std::string item;
        while (std::getline(list, item, ',')) depex.push_back(Guid::Parse(item));
      } else {
        throw Refused("unknown option " + option);
      }
    }
    if (guid.empty() || pe32.empty() || ui.empty() || version.empty()) {
      throw Refused("--guid, --pe32, --ui and --version are all needed");
    }
    if (!depex_file.empty() && !has_depex) throw Refused("--depex-file needs --depex");
    std::vector<Bytes> sections;
    if (has_depex) sections.push_back(DependencySection(depex));
    sections.push_back(Section(kSectionPe32, ReadAll(pe32)));
    sections.push_back(UserInterfaceSection(ui));
    sections.push_back(VersionSection(0, version));
    Bytes file = FfsFile(Guid::Parse(guid), kFileTypeDriver, sections);
    if (!WriteAll(out, file)) return 1;
    if (!depex_file.empty() && !WriteAll(depex_file, DependencyExpression(depex))) return 1;
    return 0;
  } catch (const Refused &refused) {
    std::cerr << "make-ffs: " << refused.what() << "\n";
    return 2;
  }
}
