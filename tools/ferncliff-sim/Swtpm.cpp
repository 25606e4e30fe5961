/*
 * Runs a swtpm emulator as a child process and repeats on it each extend the simulated TPM makes,
 * so that the simulation can be checked against an independent TPM. Attach starts the child in a
 * private folder, waits for its control channel, opens an ESYS connection, sets the PCR banks and
 * then installs an observer that calls Mirror. Errors in Mirror are stored in mirror_error_ and
 * surface in Verify, which compares PCR 2 in three places. TPM commands pass through Await for a
 * time limit, while resets and shutdown use Control. Stop undoes everything, also after a failed
 * Attach.
 */
#include "tools/ferncliff-sim/Swtpm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tcti_swtpm.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sim/Tpm.h"
#include "tools/process/Process.h"

namespace ferncliff {
namespace {

// swtpm's control channel: big-endian command words, each answered by a
// big-endian result word (0: success) and the command's own data.
constexpr uint32_t CMD_GET_CAPABILITY = 0x01;
// Takes a 32-bit flags word; AllocateBanks sends it to reset the TPM so that new banks take
// effect.
constexpr uint32_t CMD_INIT = 0x02;
constexpr uint32_t CMD_SHUTDOWN = 0x03;

// The descriptors the emulator finds its listening sockets on.
constexpr int kServerFd = 3;
constexpr int kCtrlFd = 4;
// Parent-side copies are moved above these so that a dup2 onto 3 or 4
// cannot clobber the other socket.
constexpr int kFirstSpareFd = 10;

// kStopWait is the time a child gets to end by itself, and kTermWait the time to become reapable
// after it closed its socket. kPollSlice paces the retries in Control.
constexpr auto kStopWait = std::chrono::milliseconds(2000);
constexpr auto kTermWait = std::chrono::milliseconds(1000);
constexpr auto kPollSlice = std::chrono::milliseconds(2);

using Clock = process::Clock;
using process::Errno;
using process::Fd;

// What a signal that ends the tool must clean up, kept where a handler can
// reach it without allocating: the emulator and its folder.
volatile sig_atomic_t gCleanupPid = -1;
// An empty string means that nothing is armed. Both the handler and DisarmCleanup test the first
// byte for this.
char gCleanupFolder[4096];
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Indexed in step with kEndingSignals, so a signal added there also needs a larger array and
// higher loop bounds.
struct sigaction gOldActions[3];

// Runs on SIGINT, SIGTERM or SIGHUP: stops the emulator, removes its folder
// with rm (only async-signal-safe calls here), then ends the tool by the
// same signal.
void CleanUpAndEnd(int signal_number) {
  pid_t pid = gCleanupPid;
  // The test keeps the unarmed value -1 away from kill, which would take it as every process the
  // user may signal.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (gCleanupFolder[0] != '\0') {
    pid_t rm = fork();
    if (rm == 0) {
      // The arguments live on the stack because allocating in a handler could deadlock on a heap
      // lock the interrupted code holds. The "--" stops rm from reading the folder name as an
      // option.
      char program[] = "/bin/rm", force[] = "-rf", end[] = "--";
      char *argv[] = {program, force, end, gCleanupFolder, nullptr};
      char *envp[] = {nullptr};
      execve(program, argv, envp);
      _exit(127);
    }
    if (rm > 0) waitpid(rm, nullptr, 0);
  }
  // The signal is blocked while its handler runs, so raise leaves it pending, and the default
  // action ends the tool once the handler returns. The parent process then sees a death by signal,
  // not a normal exit.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// The folder and pid are stored before the handlers are installed, so a handler cannot run on
// half-written values. A folder path that does not fit arms nothing, and DisarmCleanup then has
// nothing to restore.
void ArmCleanup(pid_t pid, const std::string &folder) {
  if (folder.size() >= sizeof(gCleanupFolder)) return;
  std::memcpy(gCleanupFolder, folder.c_str(), folder.size() + 1);
  gCleanupPid = pid;
  struct sigaction action {};
  action.sa_handler = CleanUpAndEnd;
  sigemptyset(&action.sa_mask);
  // All three signals are blocked during the handler, so a second Ctrl-C cannot interrupt the
  // cleanup or start it again.
  for (int ending : kEndingSignals) sigaddset(&action.sa_mask, ending);
  for (size_t i = 0; i < 3; i++) sigaction(kEndingSignals[i], &action, &gOldActions[i]);
}

void DisarmCleanup() {
  // Without this test, a second call or one before arming would install gOldActions that are stale
  // or were never saved.
  if (gCleanupFolder[0] == '\0') return;
  for (size_t i = 0; i < 3; i++) sigaction(kEndingSignals[i], &gOldActions[i], nullptr);
  gCleanupPid = -1;
  gCleanupFolder[0] = '\0';
}

[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error("swtpm: " + what); }

// process::Spawn, its failure in this back end's words.
pid_t StartChild(const std::string &file, const std::vector<std::string> &args,
                 const std::string &output_path, const process::SpawnOptions &options) {
  try {
    return process::Spawn(file, args, output_path, options);
  } catch (const std::runtime_error &error) {
    Fail(error.what());
  }
}

std::string RcText(TSS2_RC rc) {
  // The low 16 bits hold the error without the layer that reported it, so this matches whichever
  // layer gave up. Await returns such a code when its watchdog fires.
  if ((rc & 0xFFFF) == TSS2_BASE_RC_TRY_AGAIN) return "no answer within the command time limit";
  const char *text = Tss2_RC_Decode(rc);
  std::ostringstream out;
  out << "0x" << std::hex << rc << " (" << (text ? text : "?") << ")";
  return out.str();
}

std::string HexOrNone(const sim::Bytes &bytes) {
  return bytes.empty() ? "(nothing)" : eventlog::HexBytes(bytes);
}

// The path and its terminating NUL must fit sun_path, since nothing is checked here. Start ensures
// it by measuring the longer path, the one with ".ctrl".
sockaddr_un UnixAddress(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A listening UNIX socket bound at path, above the descriptors the child
// uses; throws std::runtime_error.
int Listen(const std::string &path) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("swtpm: socket: " + Errno(errno));
  sockaddr_un address = UnixAddress(path);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      listen(fd.get(), 1) != 0) {
    throw std::runtime_error("swtpm: cannot listen on " + path + ": " + Errno(errno));
  }
  // F_DUPFD_CLOEXEC picks the lowest free descriptor from 10 upwards. The plain number returned
  // belongs to the caller, who has to close it.
  int spare = fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstSpareFd);
  if (spare < 0) throw std::runtime_error("swtpm: fcntl: " + Errno(errno));
  return spare;
}

// Appends the most significant byte first, so 0x02 becomes 00 00 00 02.
void Put32(sim::Bytes &bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back((uint8_t)(value >> shift));
}

uint32_t Get32(const uint8_t *bytes) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

// The state folder goes by the environment rather than an option, whose
// parser would split a path at a comma.
process::SpawnOptions Environment(const std::string &state_folder) {
  process::SpawnOptions options;
  options.env = {"TPM_PATH=" + state_folder};
  options.truncate = true;
  return options;
}

// A file that cannot be opened reads as an empty string, which callers treat as no output.
std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Selects all PCRs of each listed bank, none of the TPM's other banks.
TPML_PCR_SELECTION Selection(const TPML_PCR_SELECTION &implemented,
                             const std::vector<uint16_t> &banks) {
  // Every implemented bank is listed, unwanted ones with a zero mask, so that the request states
  // outright which banks to switch off. With a three-byte select, a wanted bank gets FF FF FF,
  // which is PCRs 0 to 23.
  TPML_PCR_SELECTION selection{};
  selection.count = implemented.count;
  for (uint32_t i = 0; i < implemented.count; i++) {
    TPMS_PCR_SELECTION &bank = selection.pcrSelections[i];
    bank.hash = implemented.pcrSelections[i].hash;
    bank.sizeofSelect = implemented.pcrSelections[i].sizeofSelect;
    bool wanted = std::find(banks.begin(), banks.end(), bank.hash) != banks.end();
    std::memset(bank.pcrSelect, wanted ? 0xFF : 0x00, bank.sizeofSelect);
  }
  return selection;
}

// The banks with any PCR allocated, in the TPM's order.
std::vector<uint16_t> Allocated(const TPML_PCR_SELECTION &selection) {
  std::vector<uint16_t> banks;
  for (uint32_t i = 0; i < selection.count; i++) {
    const TPMS_PCR_SELECTION &bank = selection.pcrSelections[i];
    if (std::any_of(bank.pcrSelect, bank.pcrSelect + bank.sizeofSelect,
                    [](uint8_t bits) { return bits != 0; })) {
      banks.push_back(bank.hash);
    }
  }
  return banks;
}

std::string BankList(std::vector<uint16_t> banks) {
  std::string text;
  for (uint16_t alg : banks) text += (text.empty() ? "" : ", ") + eventlog::BankName(alg);
  return text.empty() ? "none" : text;
}

}  // namespace

SwtpmBackend::SwtpmBackend(SwtpmOptions options) : options_(std::move(options)) {}

// Also cleans up when Attach threw halfway, because the object was already fully constructed by
// then.
SwtpmBackend::~SwtpmBackend() { Stop(); }

std::string SwtpmBackend::Name() const {
  return "swtpm" + (version_.empty() ? "" : " " + version_) + " (UNIX socket)";
}

// Returns a suffix for error messages: ": " and the emulator's own output, or nothing if it
// printed nothing. Only the last 600 characters are kept, and the folder must still exist, so
// messages have to be built before Stop removes it.
std::string SwtpmBackend::Output() const {
  if (folder_.empty()) return "";
  std::string text = ReadText(folder_ + "/swtpm.out");
  while (!text.empty() && std::isspace((unsigned char)text.back())) text.pop_back();
  constexpr size_t kTail = 600;
  if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
  return text.empty() ? "" : ": " + text;
}

void SwtpmBackend::Attach(sim::Tcg2Tpm &tpm) {
  // Checking pid_ as well refuses a second try after an Attach that failed once the child was
  // running.
  if (attached_ || pid_ >= 0) throw std::logic_error("swtpm: the back end attaches once");
  // A write to an emulator that died must show as an error, not end the tool.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Remembers whether the old action was saved, so that Stop restores only what was really
  // changed.
  sigpipe_changed_ = sigaction(SIGPIPE, &ignore, &old_sigpipe_) == 0;

  Start();
  WaitUntilAnswering();
  Connect();
  AllocateBanks(tpm.Banks());
  // The observer is installed after the banks are set, so no extend arrives before the emulator
  // can take it. Exceptions are held back here, since they would otherwise unwind through the
  // simulated boot; Verify reports the first one. The lambda captures this, so the back end must
  // outlive the TPM's extends.
  tpm.SetExtendObserver([this](uint32_t pcr, uint16_t alg, const sim::Bytes &digest) {
    try {
      Mirror(pcr, alg, digest);
    } catch (...) {
      if (mirror_error_.empty()) mirror_error_ = "swtpm: an extend could not be mirrored";
    }
  });
  attached_ = true;
}

void SwtpmBackend::Start() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own buffer.
  std::string pattern = (base / "ferncliff-swtpm-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("cannot make a temporary folder under " + base.string() + ": " + Errno(errno));
  }
  folder_ = pattern;  // mkdtemp made it 0700: the sockets are ours alone
  socket_path_ = folder_ + "/tpm.sock";
  // The TCTI reaches the control channel at the socket's path + ".ctrl".
  std::string ctrl_path = socket_path_ + ".ctrl";
  // Equality is already too long because the terminating NUL needs a byte: with Linux's 108-byte
  // sun_path, 107 characters fit. The plain socket path is shorter, so this one check covers both.
  if (ctrl_path.size() >= sizeof(sockaddr_un::sun_path)) {
    Fail("the socket path " + ctrl_path + " is too long for a UNIX socket; set TMPDIR shorter");
  }
  if (socket_path_.find(',') != std::string::npos) {
    Fail("the temporary folder " + folder_ +
         " has a comma, which the TCTI's options cannot carry; "
         "set TMPDIR to another folder");
  }
  std::string state = folder_ + "/state";
  if (mkdir(state.c_str(), 0700) != 0) Fail("cannot make " + state + ": " + Errno(errno));

  std::string file = process::FindProgram(options_.program);
  if (file.empty()) {
    Fail(options_.program + " is not in PATH (it comes with the Debian package swtpm)");
  }
  process::Stop(StartChild(file, {options_.program, "--version"}, folder_ + "/version.out",
                           Environment(state)),
                kStopWait);
  std::smatch match;
  std::string version_text = ReadText(folder_ + "/version.out");
  // From "version 1.2.3, more" this captures 1.2.3, as the comma is outside the character class.
  // Without a match version_ stays empty, which affects only Name().
  if (std::regex_search(version_text, match, std::regex("version ([0-9][0-9A-Za-z.~+-]*)"))) {
    version_ = match[1];
  }

  // The parent binds the sockets, so they accept as soon as the emulator
  // runs, and no path has to pass through the emulator's option parser.
  Fd server(Listen(socket_path_));
  Fd ctrl(Listen(ctrl_path));
  // The sockets are passed by descriptor number, and these must match the dups below. The flag
  // not-need-init lets the emulator take TPM commands without a CMD_INIT first, so that command is
  // needed only for a later reset.
  std::vector<std::string> args = {options_.program,
                                   "socket",
                                   "--tpm2",
                                   "--server",
                                   "type=unixio,fd=" + std::to_string(kServerFd),
                                   "--ctrl",
                                   "type=unixio,fd=" + std::to_string(kCtrlFd),
                                   "--flags",
                                   "not-need-init"};
  process::SpawnOptions options = Environment(state);
  options.dups = {{server.get(), kServerFd}, {ctrl.get(), kCtrlFd}};
  pid_ = StartChild(file, args, folder_ + "/swtpm.out", options);
  // Set as soon as the child exists, so that a failure in any later step makes Stop end it.
  running_ = true;
  ArmCleanup(pid_, folder_);
  // Only the child holds the sockets from here: if it dies, connecting
  // fails instead of waiting in the backlog forever.
  server.Reset();
  ctrl.Reset();
}

// Opens a new connection for each command and returns only the result word. reply_size counts that
// word as well as the command's data, and the one deadline covers both connecting and waiting for
// the answer.
uint32_t SwtpmBackend::Control(uint32_t command, const sim::Bytes &payload, size_t reply_size,
                               unsigned timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // An emulator that ended is reported with how it ended; one that hangs
  // is given up on at the deadline.
  auto check_child = [&](Clock::duration grace) {
    int status = 0;
    // A successful wait has reaped the child, so running_ is cleared at once; its pid may be
    // reused and must not be waited for or signalled again.
    if (running_ && process::WaitFor(pid_, grace, &status)) {
      running_ = false;
      Fail(options_.program + " " + process::ExitText(status) + " before it answered" + Output());
    }
    if (Clock::now() >= deadline) {
      Fail(options_.program + " did not answer on its control channel within " +
           std::to_string(timeout_ms) + " ms" + Output());
    }
  };
  Fd fd;
  for (;;) {
    check_child(Clock::duration::zero());
    // Each attempt uses a fresh socket, because the state of a socket after a failed connect is
    // unspecified by POSIX.
    fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) Fail("socket: " + Errno(errno));
    sockaddr_un address = UnixAddress(socket_path_ + ".ctrl");
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) break;
    if (errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN && errno != EINTR) {
      Fail("cannot connect to the control channel: " + Errno(errno));
    }
    std::this_thread::sleep_for(kPollSlice);
  }
  sim::Bytes request;
  Put32(request, command);
  request.insert(request.end(), payload.begin(), payload.end());
  // send may accept only part of the request, so the loop continues from what was sent.
  // MSG_NOSIGNAL turns a closed peer into an error return even if SIGPIPE is not ignored.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("control command " + std::to_string(command) + ": " + Errno(errno));
    sent += (size_t)n;
  }
  // At least four bytes are read so that Get32 below stays within the buffer.
  sim::Bytes reply(std::max<size_t>(reply_size, 4));
  for (size_t got = 0; got < reply.size();) {
    pollfd ready{fd.get(), POLLIN, 0};
    // Waits 20 ms at a time rather than until the deadline, so that an emulator that died is
    // noticed soon.
    int polled = poll(&ready, 1, (int)kPollSlice.count() * 10);
    if (polled < 0 && errno != EINTR) Fail("poll: " + Errno(errno));
    if (polled <= 0) {
      check_child(Clock::duration::zero());
      continue;
    }
    ssize_t n = recv(fd.get(), reply.data() + got, reply.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The emulator closes its sockets as it ends, a moment before it
      // can be reaped.
      check_child(kTermWait);
      Fail("the control channel closed during command " + std::to_string(command) + Output());
    }
    got += (size_t)n;
  }
  return Get32(reply.data());
}

void SwtpmBackend::WaitUntilAnswering() {
  // Eight bytes are the result word and four bytes of capabilities. The capabilities are not used;
  // the answer itself shows that the emulator is up.
  uint32_t result = Control(CMD_GET_CAPABILITY, {}, 8, options_.start_timeout_ms);
  if (result != 0)
    Fail("the control channel refused its first command: result " + std::to_string(result));
}

void SwtpmBackend::Connect() {
  std::string conf = "path=" + socket_path_;
  size_t size = 0;
  // The first call, without a context, only asks for the size; the second fills the memory
  // allocated here. tcti_ is owned by this class, and Stop finalizes and frees it after the ESYS
  // context that uses it.
  TSS2_RC rc = Tss2_Tcti_Swtpm_Init(nullptr, &size, conf.c_str());
  if (rc != TSS2_RC_SUCCESS) Fail("the swtpm TCTI is unusable: " + RcText(rc));
  tcti_ = static_cast<TSS2_TCTI_CONTEXT *>(std::calloc(1, size));
  if (tcti_ == nullptr) throw std::bad_alloc();
  rc = Tss2_Tcti_Swtpm_Init(tcti_, &size, conf.c_str());
  if (rc != TSS2_RC_SUCCESS) {
    // A context that failed to initialize is freed without being finalized, and the null pointer
    // keeps Stop from touching it.
    std::free(tcti_);
    tcti_ = nullptr;
    Fail("cannot connect to " + socket_path_ + ": " + RcText(rc) + Output());
  }
  rc = Esys_Initialize(&esys_, tcti_, nullptr);
  if (rc != TSS2_RC_SUCCESS) Fail("Esys_Initialize: " + RcText(rc));
  rc = Await(Esys_Startup_Async(esys_, TPM2_SU_CLEAR),
             [this] { return Esys_Startup_Finish(esys_); });
  // TPM2_RC_INITIALIZE says that the TPM was already started, which is as good as success here.
  // After the reset in AllocateBanks the same code counts as a failure.
  if (rc != TSS2_RC_SUCCESS && rc != TPM2_RC_INITIALIZE) Fail("TPM2_Startup: " + RcText(rc));
}

// The TCTI waits for an answer without a bound, so a watchdog ends an
// emulator that keeps it waiting too long: the wait then fails at once.
TSS2_RC SwtpmBackend::Await(TSS2_RC started, const std::function<TSS2_RC()> &finish) {
  // If the command was not sent there is no answer to wait for, so finish must not be called.
  if (started != TSS2_RC_SUCCESS) return started;
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false, expired = false;
  pid_t pid = pid_;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!answered.wait_for(lock, std::chrono::milliseconds(options_.command_timeout_ms),
                           [&] { return done; })) {
      expired = true;
      // Killing the child closes its end of the socket, which ends the blocked finish. The child
      // is not reaped here, so running_ stays true and Stop still deals with it.
      if (pid > 0) kill(pid, SIGKILL);
    }
  });
  TSS2_RC rc;
  do {
    rc = finish();
  } while ((rc & 0xFFFF) == TSS2_BASE_RC_TRY_AGAIN);
  {
    // done changes under the mutex, so the watchdog cannot miss it between testing and sleeping.
    // The join must precede the return because the thread refers to locals of this function.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  answered.notify_one();
  watchdog.join();
  // After a timeout finish reports some connection error caused by the kill, so the result is
  // replaced by one that callers recognize as a time limit.
  return expired ? TSS2_TCTI_RC_TRY_AGAIN : rc;
}

void SwtpmBackend::AllocateBanks(const std::vector<uint16_t> &banks) {
  auto read_banks = [this] {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA *data = nullptr;
    TSS2_RC rc = Await(Esys_GetCapability_Async(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                                TPM2_CAP_PCRS, 0, 1),
                       [&] { return Esys_GetCapability_Finish(esys_, &more, &data); });
    if (rc != TSS2_RC_SUCCESS) Fail("TPM2_GetCapability (PCR banks): " + RcText(rc));
    // The selection is copied out before the library's buffer is freed.
    TPML_PCR_SELECTION selection = data->data.assignedPCR;
    Esys_Free(data);
    return selection;
  };
  TPML_PCR_SELECTION implemented = read_banks();
  std::vector<uint16_t> offered;
  // The TPM also lists banks that have no PCRs allocated, so offered holds what can be switched
  // on, whereas Allocated gives what is on now.
  for (uint32_t i = 0; i < implemented.count; i++) {
    offered.push_back(implemented.pcrSelections[i].hash);
  }
  for (uint16_t alg : banks) {
    if (std::find(offered.begin(), offered.end(), alg) == offered.end()) {
      Fail("the emulator has no " + eventlog::BankName(alg) + " bank (it has " + BankList(offered) +
           ")");
    }
  }
  // Puts a list into the TPM's order and drops duplicates, so that it can be compared with
  // Allocated by ==. If the TPM offers sha1, sha256, sha384, then sha384, sha1 becomes sha1,
  // sha384.
  auto sorted = [&offered](std::vector<uint16_t> list) {
    std::vector<uint16_t> in_tpm_order;
    for (uint16_t alg : offered) {
      if (std::find(list.begin(), list.end(), alg) != list.end()) in_tpm_order.push_back(alg);
    }
    return in_tpm_order;
  };
  // With the right banks already active, the allocation and the reset it needs are skipped.
  if (Allocated(implemented) == sorted(banks)) return;

  TPML_PCR_SELECTION wanted = Selection(implemented, banks);
  TPMI_YES_NO success = TPM2_NO;
  UINT32 max_pcr = 0, size_needed = 0, size_available = 0;
  TSS2_RC rc = Await(Esys_PCR_Allocate_Async(esys_, ESYS_TR_RH_PLATFORM, ESYS_TR_PASSWORD,
                                             ESYS_TR_NONE, ESYS_TR_NONE, &wanted),
                     [&] {
                       return Esys_PCR_Allocate_Finish(esys_, &success, &max_pcr, &size_needed,
                                                       &size_available);
                     });
  // The command can succeed as a command and still answer that the allocation was refused, so both
  // results are tested. In the second case the sizes explain why.
  if (rc != TSS2_RC_SUCCESS || success != TPM2_YES) {
    Fail("TPM2_PCR_Allocate of " + BankList(banks) + " failed: " +
         (rc != TSS2_RC_SUCCESS ? RcText(rc)
                                : "needs " + std::to_string(size_needed) + " bytes of " +
                                      std::to_string(size_available)));
  }
  // The new banks take effect at the next TPM reset.
  rc = Await(Esys_Shutdown_Async(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_SU_CLEAR),
             [this] { return Esys_Shutdown_Finish(esys_); });
  if (rc != TSS2_RC_SUCCESS) Fail("TPM2_Shutdown: " + RcText(rc));
  sim::Bytes flags;
  Put32(flags, 0);
  uint32_t result = Control(CMD_INIT, flags, 4, options_.start_timeout_ms);
  if (result != 0) Fail("the reset after the allocation failed: result " + std::to_string(result));
  rc = Await(Esys_Startup_Async(esys_, TPM2_SU_CLEAR),
             [this] { return Esys_Startup_Finish(esys_); });
  if (rc != TSS2_RC_SUCCESS) Fail("TPM2_Startup after the allocation: " + RcText(rc));
  // Reads the banks again after the reset, since acceptance of the request alone does not show
  // that it took effect.
  std::vector<uint16_t> now = Allocated(read_banks());
  if (now != sorted(banks)) {
    Fail("the emulator has the banks " + BankList(now) + " after allocating " + BankList(banks));
  }
}

// After the first error nothing more is mirrored: with one extend missing the PCRs no longer
// match, and later errors would only hide the cause. A null esys_ makes this a no-op after Stop.
void SwtpmBackend::Mirror(uint32_t pcr, uint16_t alg, const sim::Bytes &digest) {
  if (!mirror_error_.empty() || esys_ == nullptr) return;
  TPML_DIGEST_VALUES values{};
  values.count = 1;
  values.digests[0].hashAlg = alg;
  // The size test guards the copy below, and the PCR limit keeps ESYS_TR_PCR0 + pcr within the 24
  // PCR handles.
  if (digest.size() > sizeof(values.digests[0].digest) || pcr > 23) {
    mirror_error_ = "swtpm: no extend of PCR " + std::to_string(pcr) + " with a " +
                    std::to_string(digest.size()) + "-byte digest";
    return;
  }
  std::memcpy(&values.digests[0].digest, digest.data(), digest.size());
  TSS2_RC rc = Await(Esys_PCR_Extend_Async(esys_, ESYS_TR_PCR0 + pcr, ESYS_TR_PASSWORD,
                                           ESYS_TR_NONE, ESYS_TR_NONE, &values),
                     [this] { return Esys_PCR_Extend_Finish(esys_); });
  if ((rc & 0xFFFF) == TSS2_BASE_RC_TRY_AGAIN) {
    mirror_error_ = "swtpm: the emulator did not answer TPM2_PCR_Extend within " +
                    std::to_string(options_.command_timeout_ms) + " ms";
    return;
  }
  if (rc != TSS2_RC_SUCCESS) {
    mirror_error_ = "swtpm: TPM2_PCR_Extend of PCR " + std::to_string(pcr) + " (" +
                    eventlog::BankName(alg) + ") failed: " + RcText(rc);
    return;
  }
  // Counts only extends the emulator accepted, as every failure has returned above.
  extends_++;
}

sim::Bytes SwtpmBackend::ReadPcr(uint16_t alg, uint32_t index) {
  if (esys_ == nullptr) Fail("not attached");
  if (index > 23) Fail("no PCR " + std::to_string(index));
  TPML_PCR_SELECTION selection{};
  selection.count = 1;
  selection.pcrSelections[0].hash = alg;
  selection.pcrSelections[0].sizeofSelect = 3;
  // One bit per PCR, lowest bit first: index 2 sets bit 2 of byte 0 (0x04), and index 17 sets bit
  // 1 of byte 2 (0x02).
  selection.pcrSelections[0].pcrSelect[index / 8] = (uint8_t)(1u << (index % 8));
  UINT32 counter = 0;
  TPML_PCR_SELECTION *selected = nullptr;
  TPML_DIGEST *values = nullptr;
  TSS2_RC rc =
      Await(Esys_PCR_Read_Async(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &selection),
            [&] { return Esys_PCR_Read_Finish(esys_, &counter, &selected, &values); });
  if (rc != TSS2_RC_SUCCESS) {
    Fail("TPM2_PCR_Read of PCR " + std::to_string(index) + " (" + eventlog::BankName(alg) +
         "): " + RcText(rc));
  }
  sim::Bytes value;
  // A bank that is not allocated is answered without a digest, not with an error code, so the
  // empty value is turned into a failure below. Both library buffers are freed before that throw.
  if (values->count == 1) {
    value.assign(values->digests[0].buffer, values->digests[0].buffer + values->digests[0].size);
  }
  Esys_Free(selected);
  Esys_Free(values);
  if (value.empty()) Fail("the " + eventlog::BankName(alg) + " bank is not allocated");
  return value;
}

// Compares the emulator, the model and a replay of the event log, so a fault in the model's
// hashing and a log that disagrees with the PCRs both show up. A stored mirror error comes first,
// because any comparison after it would be meaningless.
void SwtpmBackend::Verify(sim::Tcg2Tpm &tpm) {
  if (!attached_) Fail("not attached");
  if (!mirror_error_.empty()) throw std::runtime_error(mirror_error_);
  eventlog::CryptoAgileLog log = tpm.DecodedLog();
  if (!log.ok()) Fail("the TCG2 log does not decode: " + log.Error());
  std::map<uint16_t, eventlog::PcrBank> replayed = eventlog::Replay(log);
  for (uint16_t alg : tpm.Banks()) {
    sim::Bytes actual = ReadPcr(alg, 2);
    const sim::Bytes &model = tpm.Pcr(alg, 2);
    auto bank = replayed.find(alg);
    // A bank missing from the replay counts as empty and so fails the comparison, since ReadPcr
    // does not return an empty value.
    sim::Bytes replay = bank == replayed.end() ? sim::Bytes() : bank->second[2];
    if (actual != model || actual != replay) {
      Fail("PCR 2 of the " + eventlog::BankName(alg) + " bank differs: the emulator holds " +
           HexOrNone(actual) + ", the model " + HexOrNone(model) + ", the log replays to " +
           HexOrNone(replay));
    }
  }
}

// Works from the top layer down: ESYS, the TCTI beneath it, the process, then its folder. The
// signal cleanup is disarmed after those, so that a signal during Stop still removes what is left.
// Each step tests its own state, so a repeated call is harmless.
void SwtpmBackend::Stop() {
  if (esys_ != nullptr) Esys_Finalize(&esys_);
  if (tcti_ != nullptr) {
    Tss2_Tcti_Finalize(tcti_);
    std::free(tcti_);
    tcti_ = nullptr;
  }
  if (running_) {
    // An orderly end when the emulator answers; otherwise it is terminated
    // at once (Reap), since it already failed to keep to the protocol.
    bool answered = false;
    try {
      // The wait is capped at one second even if start-up was allowed longer. Exceptions are
      // swallowed because the destructor calls this.
      answered = Control(CMD_SHUTDOWN, {}, 4, std::min(options_.start_timeout_ms, 1000u)) == 0;
    } catch (...) {
    }
    // Tested again because Control may have found the child ended and reaped it.
    if (running_) process::Stop(pid_, answered ? kStopWait : Clock::duration::zero());
    running_ = false;
  }
  if (!folder_.empty()) {
    // With an error code remove_all does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  DisarmCleanup();
  if (sigpipe_changed_) {
    sigaction(SIGPIPE, &old_sigpipe_, nullptr);
    sigpipe_changed_ = false;
  }
}

std::unique_ptr<SwtpmBackend> MakeSwtpmBackend() {
  // The library's own log would come before the tool's message, and every
  // failure it logs is reported by the tool; TSS2_LOG set by the user wins.
  setenv("TSS2_LOG", "all+none", 0);
  // No process is started yet; that happens in Attach, so a missing or broken emulator is reported
  // there.
  return std::make_unique<SwtpmBackend>();
}

}  // namespace ferncliff
