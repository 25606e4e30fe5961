// OVMF variable stores: Debian's Microsoft-key stores read, a certificate
// enrolled into db and read back (by our reader, and by efitools'
// sig-list-to-certs as an independent one), everything else of the store
// kept byte for byte; names from the store printed safely and told apart
// as stored; a store of many records listed in one pass; and the stores and
// signature lists the reader refuses.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "eventlog/Text.h"
#include "tests/secureboot/Fixtures.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/secureboot/TestKey.h"
#include "tools/secureboot/VariableStore.h"

namespace {

namespace fs = std::filesystem;
namespace fv = ferncliff::fv;
using namespace ferncliff::secureboot;
using test::InCi;
using test::ReadBytes;
using test::WriteBytes;
using ::testing::HasSubstr;

// Differs from the owner below, so an enrolled signature can be told from those the store came
// with.
const Guid kOwner = Guid::Parse("0F5E1C2A-3B4D-4E6F-8091-A2B3C4D5E6F7");
const Guid kMicrosoftOwner = Guid::Parse("77FA9ABD-0359-4D32-BD60-28F4E78F784B");

// A fresh certificate for each test: no key lives in the tree.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = MakeTestKey(folder_.path().string(), "Ferncliff store test"); }
  // ADD_FAILURE records the missing file but does not leave the function, which has to return a
  // value; the caller goes on with empty bytes.
  Bytes Store(const std::string &name) {
    Bytes bytes = ReadBytes("/usr/share/OVMF/" + name);
    if (bytes.empty()) ADD_FAILURE() << name << " is missing (Debian package ovmf)";
    return bytes;
  }
  test::TempFolder folder_{"ferncliff-vars-"};
  TestKey key_;
};

class MicrosoftStore : public StoreTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(MicrosoftStore, ReadsTheEnrolledKeys) {
  VariableStore store = VariableStore::Open(Store(GetParam()));
  for (const char *name : {"PK", "KEK"}) EXPECT_NE(store.Find(name, kGlobalVariableGuid), nullptr);
  const Variable *db = store.Find("db", kImageSecurityDatabaseGuid);
  ASSERT_NE(db, nullptr);
  // Equality, not a mask test: an additional attribute fails as well.
  EXPECT_EQ(db->attributes, kVariableNonVolatile | kVariableBootserviceAccess |
                                kVariableRuntimeAccess |
                                kVariableTimeBasedAuthenticatedWriteAccess);
  EXPECT_FALSE(db->timestamp.Zero());
  std::vector<SignatureList> lists = ParseSignatureLists(db->data);
  ASSERT_EQ(lists.size(), 2u);
  for (const SignatureList &list : lists) {
    EXPECT_EQ(list.type, kCertX509Guid);
    ASSERT_EQ(list.signatures.size(), 1u);
    EXPECT_EQ(list.signatures[0].owner, kMicrosoftOwner);
  }
  EXPECT_THAT(CertificateSubject(lists[0].signatures[0].data),
              HasSubstr("Microsoft Windows Production PCA 2011"));
  EXPECT_THAT(CertificateSubject(lists[1].signatures[0].data),
              HasSubstr("Microsoft Corporation UEFI CA 2011"));
  // The size can be checked by hand: two lists, each with a 28-byte header and a 16-byte owner,
  // take 88 bytes, which leaves 3143 - 88 = 3055 for the two certificates.
  EXPECT_THAT(store.Listing(), HasSubstr(":db 3143 bytes\n    x509 owner " +
                                         kMicrosoftOwner.Text() + " C = US, ST = Washington"));
}

TEST_P(MicrosoftStore, EnrolmentAddsOneListToDbAndKeepsEverythingElse) {
  const Bytes original = Store(GetParam());
  VariableStore store = VariableStore::Open(original);
  // A copy, not a pointer into the store, because the enrolment below changes the store and the
  // old values are compared afterwards.
  const Variable old_db = *store.Find("db", kImageSecurityDatabaseGuid);
  // Collects what must survive enrolment: the live records other than db, in store order. Offsets
  // are left out, and so are records that are not in the added state.
  auto others = [](const VariableStore &s) {
    std::vector<std::tuple<std::string, std::string, uint32_t, Bytes, std::string>> live;
    for (const Variable &v : s.variables()) {
      if (v.state == VariableState::kAdded && v.name != "db") {
        live.emplace_back(v.vendor.Text(), v.name, v.attributes, v.data, v.timestamp.Text());
      }
    }
    return live;
  };
  const auto others_before = others(store);
  const size_t free_before = store.FreeSpace();

  ASSERT_TRUE(EnrollInDb(store, key_.certificate, kOwner));
  // Parsing the bytes again checks what would be written to disk, not just the state that the
  // store object keeps in memory.
  VariableStore reread = VariableStore::Open(store.file());
  const Variable *db = reread.Find("db", kImageSecurityDatabaseGuid);
  ASSERT_NE(db, nullptr);
  // The replacement record takes over db's attributes, timestamp, count and key index; only its
  // data grows.
  EXPECT_EQ(db->attributes, old_db.attributes);
  EXPECT_EQ(db->timestamp.Text(), old_db.timestamp.Text());
  EXPECT_EQ(db->monotonic_count, old_db.monotonic_count);
  EXPECT_EQ(db->public_key_index, old_db.public_key_index);
  std::vector<SignatureList> lists = ParseSignatureLists(db->data);
  std::vector<SignatureList> old_lists = ParseSignatureLists(old_db.data);
  ASSERT_EQ(lists.size(), old_lists.size() + 1);
  // The old lists must keep their places at the front, which is why the new one can be taken from
  // the back.
  for (size_t i = 0; i < old_lists.size(); i++) {
    EXPECT_EQ(lists[i].signatures, old_lists[i].signatures);
  }
  const SignatureList &added = lists.back();
  EXPECT_EQ(added.type, kCertX509Guid);
  EXPECT_TRUE(added.header.empty());
  EXPECT_THAT(added.signatures, ::testing::ElementsAre(Signature{kOwner, key_.certificate}));
  EXPECT_EQ(CertificateSubject(added.signatures[0].data), "CN = Ferncliff store test");
  EXPECT_EQ(others(reread), others_before);

  // The old record is marked deleted in place, the new one follows the last
  // record: no other byte of the file changes.
  auto old_record = std::find_if(reread.variables().begin(), reread.variables().end(),
                                 [&](const Variable &v) { return v.offset == old_db.offset; });
  ASSERT_NE(old_record, reread.variables().end());
  EXPECT_EQ(old_record->state, VariableState::kDeleted);
  EXPECT_EQ(&reread.variables().back(), db);
  // A record uses up space to the next 4-byte boundary. One at 0x100 with size 0x65 ends at 0x165,
  // is rounded up to 0x168 and so costs 0x68 bytes.
  EXPECT_EQ(reread.FreeSpace(), free_before - (fv::AlignUp(db->offset + db->size, 4) - db->offset));
  ASSERT_EQ(store.file().size(), original.size());
  for (size_t i = 0; i < original.size(); i++) {
    // Offset 2 in a record is its state byte, the one byte of the old db that may change. Padding
    // after the new record is not exempt, so it must keep its original value.
    if (i == old_db.offset + 2 || (i >= db->offset && i < db->offset + db->size)) continue;
    // ASSERT ends the loop at the first difference; EXPECT could report one failure for each byte
    // of the file.
    ASSERT_EQ(store.file()[i], original[i]) << "byte " << i;
  }

  // Once there, the certificate is not added again.
  Bytes enrolled = store.file();
  // False means that nothing was added, and the file must then stay identical: no second record
  // and no space used.
  EXPECT_FALSE(EnrollInDb(store, key_.certificate, kOwner));
  EXPECT_EQ(store.file(), enrolled);

  // efitools reads the same lists.
  if (test::RunCommand("command -v sig-list-to-certs >/dev/null 2>&1").status != 0) {
    // Only CI insists on the tool. Elsewhere the test ends here, with the checks above still
    // counting.
    if (InCi()) ADD_FAILURE() << "sig-list-to-certs is missing (Debian package efitools)";
    return;
  }
  WriteBytes(folder_.path() / "db.esl", db->data);
  // The tool writes its certificates into the current directory, hence the cd into the test's
  // folder.
  test::CommandResult run = test::RunCommand("cd '" + folder_.path().string() +
                                             "' && sig-list-to-certs db.esl cert 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  // Output files are numbered from 0: the store's own two certificates are 0 and 1, so the
  // enrolled one is 2.
  EXPECT_EQ(ReadBytes((folder_.path() / "cert-2.der").string()), key_.certificate);
  EXPECT_THAT(run.output, HasSubstr("Guid " + [] {
                std::string text = kOwner.Text();
                for (char &c : text) c = (char)std::tolower(c);
                return text;
              }()));
}

INSTANTIATE_TEST_SUITE_P(Debian, MicrosoftStore,
                         ::testing::Values("OVMF_VARS_4M.ms.fd", "OVMF_VARS.ms.fd"),
                         [](const auto &info) {
                           // The file name cannot serve as the test's name, since GoogleTest
                           // allows no dots there.
                           return std::string(info.param).find("4M") != std::string::npos
                                      ? "Store4M"
                                      : "Store2M";
                         });

// Covers an update interrupted after the old db was marked as in transition but before a new
// record was added. Find must still return the old record, and enrolment must build on it and then
// retire it.
TEST_F(StoreTest, AnUpdateCutShortIsFinishedFromTheRecordInTransition) {
  Bytes file = Store("OVMF_VARS_4M.ms.fd");
  size_t db_offset = VariableStore::Open(file).Find("db", kImageSecurityDatabaseGuid)->offset;
  // States are combined with AND because each step only clears bits, as flash allows without an
  // erase. With EDK2's masks, added 0x3F becomes 0x3E in transition and 0x3C once deleted.
  file[db_offset + 2] = kVarAdded & kVarInDeletedTransition;
  VariableStore store = VariableStore::Open(file);
  ASSERT_EQ(store.Find("db", kImageSecurityDatabaseGuid)->state,
            VariableState::kInDeletedTransition);
  ASSERT_TRUE(EnrollInDb(store, key_.certificate, kOwner));
  // The transition bit stays cleared after deletion, so the final state carries all three masks.
  EXPECT_EQ(store.file()[db_offset + 2], kVarAdded & kVarInDeletedTransition & kVarDeleted);
  EXPECT_EQ(store.Find("db", kImageSecurityDatabaseGuid)->state, VariableState::kAdded);
}

TEST_F(StoreTest, AStoreWithoutKeysHasNoDbToEnrolInto) {
  VariableStore store = VariableStore::Open(Store("OVMF_VARS_4M.fd"));
  EXPECT_TRUE(store.variables().empty());
  try {
    // If this returns, the next line records the failure. An exception of another type is not
    // caught here and fails the test too.
    EnrollInDb(store, key_.certificate, kOwner);
    ADD_FAILURE() << "enrolled into a store without db";
  } catch (const Refused &refused) {
    EXPECT_THAT(refused.what(), HasSubstr("the store has no db"));
  }
}

TEST_F(StoreTest, ARecordFitsToTheLastFreeByteAndNoFurther) {
  VariableStore store = VariableStore::Open(Store("OVMF_VARS.ms.fd"));
  // The name takes three 2-byte units, two letters and the terminator, which makes the 6.
  const size_t record = kVariableHeaderSize + 6;  // header and u"db"
  // Works on a copy, so that the second attempt starts from the same free space as the first.
  VariableStore full = store;
  // The new record goes into free space, and the old db's bytes are not reclaimed for it. The
  // largest data is therefore the free space less header and name, which leaves exactly 0.
  full.Replace("db", kImageSecurityDatabaseGuid, Bytes(store.FreeSpace() - record, 0));
  EXPECT_EQ(full.FreeSpace(), 0u);
  try {
    // One byte more than the attempt that fitted, which pins the limit from the other side.
    store.Replace("db", kImageSecurityDatabaseGuid, Bytes(store.FreeSpace() - record + 1, 0));
    ADD_FAILURE() << "wrote past the store";
  } catch (const Refused &refused) {
    EXPECT_THAT(refused.what(), HasSubstr("bytes; the store has"));
  }
}

TEST_F(StoreTest, NoCertificateNoEnrolment) {
  VariableStore store = VariableStore::Open(Store("OVMF_VARS.ms.fd"));
  Bytes not_der = {0x30, 0x03, 0x02, 0x01, 0x00};
  // The refusal must be an exception: a return of false already means that the certificate is
  // enrolled.
  EXPECT_THROW(EnrollInDb(store, not_der, kOwner), Refused);
}

// Stores the reader refuses: Debian's 4 MB Microsoft-key store, damaged.
struct DamagedStore {
  const char *name;
  // Edits the file's bytes in place and may also change their number, as the truncating case does.
  std::function<void(Bytes &)> damage;
  const char *reason;
};

class Damaged : public ::testing::TestWithParam<DamagedStore> {};

constexpr size_t kStore = 0x48;        // the store header, after the volume header
// The store header takes 28 bytes, so the first record starts at 0x48 + 0x1C = 0x64. This offset
// and the next hold for this particular store file; another layout needs new ones.
constexpr size_t kFirstRecord = 0x64;  // CustomMode, deleted
constexpr size_t kLiveCustomMode = 0x5944;

TEST_P(Damaged, IsRefusedWithTheReason) {
  Bytes file = ReadBytes("/usr/share/OVMF/OVMF_VARS_4M.ms.fd");
  // The damage functions index the bytes without a check, so an empty file has to stop the test
  // before they run.
  ASSERT_FALSE(file.empty());
  GetParam().damage(file);
  try {
    VariableStore::Open(file);
    ADD_FAILURE() << "read a damaged store";
  } catch (const Refused &refused) {
    // Matching the reason shows that the intended check refused the store, not another one that
    // the same damage happens to trip.
    EXPECT_THAT(refused.what(), HasSubstr(GetParam().reason));
  }
}

// Some rows depend on the order of the reader's checks: changing byte 40 or 16 also upsets the
// header checksum, yet the signature or file system must be reported. NameWithoutEnd hits the
// terminator: the record header takes 60 bytes and the ten letters of CustomMode 20 more.
// TwoLiveRecords revives the deleted first record, which then clashes with the live CustomMode.
// WrittenFreeSpace needs its offset, 0x5944 + 0x1000 = 0x6944, to lie beyond the last record.
INSTANTIATE_TEST_SUITE_P(
    Stores, Damaged,
    ::testing::Values(
        DamagedStore{"Truncated", [](Bytes &f) { f.resize(f.size() - 4096); },
                     "is not the file's size"},
        DamagedStore{"NoVolumeSignature", [](Bytes &f) { f[40] = 'X'; },
                     "no firmware volume signature"},
        DamagedStore{"OtherFileSystem", [](Bytes &f) { f[16] ^= 1; }, "not the non-volatile data"},
        DamagedStore{"HeaderChecksum", [](Bytes &f) { f[44] ^= 1; }, "header checksum"},
        DamagedStore{"NotAuthenticated", [](Bytes &f) { f[kStore] ^= 1; },
                     "not of the authenticated format"},
        DamagedStore{"StoreOverrunsVolume", [](Bytes &f) { fv::Write32(&f[kStore + 16], 0x90000); },
                     "overruns the volume"},
        DamagedStore{"NotHealthy", [](Bytes &f) { f[kStore + 21] = 0xFF; },
                     "not formatted and healthy"},
        DamagedStore{"StateNoWriteLeaves", [](Bytes &f) { f[kFirstRecord + 2] = 0x12; },
                     "which no write leaves"},
        DamagedStore{"DataOverrunsStore",
                     [](Bytes &f) { fv::Write32(&f[kFirstRecord + 40], 0x40000); },
                     "overruns the store"},
        DamagedStore{"NameWithoutEnd", [](Bytes &f) { f[kFirstRecord + 60 + 20] = 'X'; },
                     "no terminated UCS-2 string"},
        DamagedStore{"TwoLiveRecords", [](Bytes &f) { f[kFirstRecord + 2] = kVarAdded; },
                     "repeats the live variable"},
        DamagedStore{"WrittenFreeSpace", [](Bytes &f) { f[kLiveCustomMode + 0x1000] = 0; },
                     "is not erased"}),
    [](const auto &info) { return std::string(info.param.name); });

// Signature lists whose sizes do not add up.
struct BadList {
  const char *name;
  // The values written into the list's header, which need not agree with the number of bytes
  // actually supplied.
  uint32_t list_size, header_size, signature_size;
  size_t bytes;  // of the data given
  const char *reason;
};

class MalformedList : public ::testing::TestWithParam<BadList> {};

TEST_P(MalformedList, IsRefusedWithTheReason) {
  const BadList &bad = GetParam();
  Bytes data(bad.bytes, 0);
  // Data shorter than a header stays all zero, since the fields would be written past its end; the
  // sizes in such a row are not used.
  if (data.size() >= kSignatureListHeaderSize) {
    // A list begins with its 16-byte type, followed by three 32-bit sizes at 16, 20 and 24, which
    // makes 28 bytes in all.
    std::copy(kCertX509Guid.bytes, kCertX509Guid.bytes + 16, data.begin());
    fv::Write32(&data[16], bad.list_size);
    fv::Write32(&data[20], bad.header_size);
    fv::Write32(&data[24], bad.signature_size);
  }
  try {
    ParseSignatureLists(data);
    ADD_FAILURE() << "read a malformed list";
  } catch (const Refused &refused) {
    EXPECT_THAT(refused.what(), HasSubstr(bad.reason));
  }
}

// Signatures fill what the list size leaves after the 28-byte header and the extra header.
// NoWholeSignatures leaves 100 - 28 = 72, no multiple of 60. NoSignature leaves 0, which divides
// evenly but is refused all the same. OwnerOnly leaves 32, two whole entries of 16, so only the
// check for data beyond the 16-byte owner can catch it. HeaderOverruns needs 28 + 90 = 118 of 100
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Lists, MalformedList,
    ::testing::Values(BadList{"TruncatedHeader", 0, 0, 0, 20, "truncated header"},
                      BadList{"SizeOverruns", 200, 0, 60, 100, "overruns"},
                      BadList{"HeaderOverruns", 100, 90, 60, 100, "header of 90 bytes overruns"},
                      BadList{"OwnerOnly", 60, 0, 16, 60, "leaves no room for data"},
                      BadList{"NoWholeSignatures", 100, 0, 60, 100, "no whole number"},
                      BadList{"NoSignature", 28, 0, 60, 28, "no whole number"}),
    [](const auto &info) { return std::string(info.param.name); });

// Names are the store's: escape sequences, a right-to-left override, a C1
// control, lone surrogates and a surrogate pair. The listing shows each
// escaped or as its character, and is UTF-8 throughout; two names that
// differ only in a lone surrogate are two variables, as the firmware
// compares names unit by unit.
TEST(StoreNames, ArePrintedEscapedAndToldApartAsStored) {
  const std::vector<test::StoreRecord> records = {
      {kVarAdded, u"esc\x1b[31mred", {1}}, {kVarAdded, u"rlo\u202etxt", {2}},
      {kVarAdded, u"c1\u009bX", {3}},      {kVarAdded, u"l\xD800x", {4}},
      {kVarAdded, u"l\xDC00x", {5}},       {kVarAdded, u"smile\xD83D\xDE00", {6}}};
  const VariableStore store = VariableStore::Open(test::MakeStore(records, 64 * 1024));
  ASSERT_EQ(store.variables().size(), records.size());
  for (size_t i = 0; i < records.size(); i++) {
    const Variable &v = store.variables()[i];
    EXPECT_EQ(v.units, records[i].name);
    EXPECT_EQ(store.Read(v), &v) << i;
  }
  EXPECT_EQ(store.variables()[3].name, "l\xEF\xBF\xBDx");
  EXPECT_EQ(store.variables()[4].name, "l\xEF\xBF\xBDx");
  EXPECT_EQ(store.variables()[5].name, "smile\xF0\x9F\x98\x80");
  EXPECT_EQ(store.Find("smile\xF0\x9F\x98\x80", kGlobalVariableGuid), &store.variables()[5]);
  // No variable is named with U+FFFD itself.
  EXPECT_EQ(store.Find("l\xEF\xBF\xBDx", kGlobalVariableGuid), nullptr);

  const std::string listing = store.Listing();
  const std::string vendor = kGlobalVariableGuid.Text() + ":";
  for (const std::string &shown :
       {"esc\\x1b[31mred 1 bytes", "rlo\\u202etxt 1 bytes", "c1\\xc2\\x9bX 1 bytes",
        "l\xEF\xBF\xBDx 1 bytes", "smile\xF0\x9F\x98\x80 1 bytes"}) {
    EXPECT_THAT(listing, HasSubstr(vendor + shown));
  }
  for (size_t i = 0; i < listing.size();) {
    const size_t length = eventlog::Utf8SequenceLength(listing, i);
    ASSERT_NE(length, 0u) << "not UTF-8 at byte " << i << ": " << listing;
    const uint32_t code = eventlog::Utf8CodePoint(listing, i, length);
    EXPECT_TRUE(code == '\n' || !eventlog::IsUnsafeCodePoint(code)) << "U+" << std::hex << code;
    i += length;
  }
}

// A store of 16 MiB full of deleted records of one variable (262,000 of
// them) and its live record last: each is listed, and the live one found,
// in one pass over the store.
TEST(StoreNames, AStoreFullOfDeletedRecordsIsListedInOnePass) {
  constexpr size_t kSize = 16u << 20, kRecord = kVariableHeaderSize + 4;
  const size_t deleted = (kSize - 0x48 - 28) / kRecord - 1;
  std::vector<test::StoreRecord> records(deleted,
                                         {kVarAdded & kVarInDeletedTransition & kVarDeleted, u"A"});
  records.push_back({kVarAdded, u"A", {}});
  const VariableStore store = VariableStore::Open(test::MakeStore(records, kSize));
  ASSERT_EQ(store.variables().size(), deleted + 1);
  EXPECT_EQ(store.Find("A", kGlobalVariableGuid), &store.variables().back());
  const std::string listing = store.Listing();
  EXPECT_EQ((size_t)std::count(listing.begin(), listing.end(), '\n'), deleted + 2);
  EXPECT_THAT(listing, HasSubstr(std::to_string(deleted + 1) + " records"));
  EXPECT_THAT(listing.substr(listing.rfind('\n', listing.size() - 2)), HasSubstr(" added  "));
}

// The record the firmware reads of a variable: the added one wherever it
// lies, else the last in deleted transition (an update cut short before
// its new record was added); none when all are deleted.
struct Records {
  const char *name;
  std::vector<uint8_t> states;
  int read;  // the index of the record read, -1 for none
};

void PrintTo(const Records &records, std::ostream *out) { *out << records.name; }

class RecordRead : public ::testing::TestWithParam<Records> {};

constexpr uint8_t kTransition = kVarAdded & kVarInDeletedTransition;
constexpr uint8_t kDeletedState = kVarAdded & kVarInDeletedTransition & kVarDeleted;

TEST_P(RecordRead, IsTheOneTheFirmwareReads) {
  std::vector<test::StoreRecord> records;
  for (size_t i = 0; i < GetParam().states.size(); i++) {
    records.push_back({GetParam().states[i], u"db", {(uint8_t)i}});
  }
  const VariableStore store = VariableStore::Open(test::MakeStore(records, 64 * 1024));
  const Variable *read = store.Find("db", kGlobalVariableGuid);
  if (GetParam().read < 0) {
    EXPECT_EQ(read, nullptr);
  } else {
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read, &store.variables()[(size_t)GetParam().read]);
  }
  for (const Variable &v : store.variables()) EXPECT_EQ(store.Read(v), read);
}

INSTANTIATE_TEST_SUITE_P(
    States, RecordRead,
    ::testing::Values(Records{"AddedAfterTransition", {kTransition, kVarAdded}, 1},
                      Records{"AddedBeforeTransition", {kVarAdded, kTransition}, 0},
                      Records{
                          "LastOfTwoInTransition", {kTransition, kDeletedState, kTransition}, 2},
                      Records{"AddedAmongDeleted", {kDeletedState, kVarAdded, kDeletedState}, 1},
                      Records{"AllDeleted", {kDeletedState, kDeletedState}, -1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
