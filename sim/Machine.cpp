/*
 * Simulates the firmware services, memory and buses a driver sees, and runs driver code on a
 * separate stack. The constructor claims the one process-wide slot, maps a region split into
 * stack, objects, pool and pages, and fills the service tables. The Do and Sim methods carry out
 * services on the handle, event, pool and page maps, while port, MMIO and configuration accesses
 * are routed to device models and recorded. RunBody publishes the HOB list, switches stacks and
 * ends with a status, a halt or a rethrown exception. Several kinds of driver misuse are collected
 * by FirmwareError without stopping the run.
 */
#include "sim/Machine.h"

#include <Guids.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/Format.h"
#include "sim/HobList.h"
#include "sim/Memcheck.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define FERNCLIFF_ASAN_FIBERS 1
#endif
#endif

namespace sim {

namespace {
// Set by the constructor and cleared by the destructor, so it is null whenever no machine exists.
Machine *gCurrent = nullptr;

// Simulated memory, below 4 GiB so that AllocateMaxAddress really returns
// pages below the given address, and at one address every time so that
// addresses repeat from run to run. From the bottom: the stack (an overrun
// hits the unmapped page below), the firmware's objects, pool, pages.
constexpr uint64_t kMemoryBase = 0x40000000;
constexpr size_t kStackSize = 8u << 20;
constexpr size_t kObjectsSize = 1u << 20;
constexpr size_t kPoolSize = 23u << 20;
constexpr size_t kPageRegionSize = 64u << 20;
// 8 + 1 + 23 + 64 = 96 MiB. At the preferred base the region ends at 0x46000000 and its page part
// starts at 0x42000000.
constexpr size_t kMemorySize = kStackSize + kObjectsSize + kPoolSize + kPageRegionSize;
// What a handle or an event is to the driver: an address that stays unique.
constexpr size_t kObjectSize = 16;

// Tells the address sanitizer that the stack is about to change; it must be the last step before
// the switch, with FinishSwitch the first step after it. A null fake_stack means the stack being
// left will not be resumed, so its fake frames can be released.
void StartSwitch(void **fake_stack, const void *bottom, size_t size) {
#ifdef FERNCLIFF_ASAN_FIBERS
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#else
  (void)fake_stack;
  (void)bottom;
  (void)size;
#endif
}

// Calls fn(arg) with the stack pointer at `top` (16-byte aligned) and comes
// back to the caller's stack. fn catches everything: nothing unwinds past it.
__attribute__((noinline)) void CallOnStack(uint8_t *top, void (*fn)(void *), void *arg) {
  // The old stack pointer waits in rbx, which the calling convention makes fn preserve. arg
  // travels in rdi as the first argument and is an in-out operand because fn may overwrite that
  // register. The other registers a callee may change are listed as clobbered, so the compiler
  // keeps nothing live in them.
  asm volatile(
      "mov %%rsp, %%rbx\n\t"
      "mov %[top], %%rsp\n\t"
      "call *%[fn]\n\t"
      "mov %%rbx, %%rsp\n\t"
      : "+D"(arg)
      : [top] "r"(top), [fn] "r"(fn)
      : "rbx", "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1",
        "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)",
        "st(7)");
}

// Completes a switch on the stack just entered. When bottom and size are not null, they receive
// the bounds of the stack that was left, which are needed to announce the way back.
void FinishSwitch(void *fake_stack, const void **bottom, size_t *size) {
#ifdef FERNCLIFF_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
#else
  (void)fake_stack;
  (void)bottom;
  (void)size;
#endif
}

// Mask of the low bits of an access: 8 gives 0xFF, 16 gives 0xFFFF. A width of 32 is handled apart
// because shifting a 32-bit value by 32 is undefined.
uint32_t Ones(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// Pool contents start as garbage, so reading uninitialised pool shows; under
// memcheck they are undefined as well.
constexpr uint8_t kPoolFill = 0xAF;
}  // namespace

void InstallBootServiceThunks(EFI_BOOT_SERVICES *table);
void InstallRuntimeServiceThunks(EFI_RUNTIME_SERVICES *table);

// --- FaultInjector ---

void FaultInjector::FailNth(const std::string &name, unsigned nth, EFI_STATUS status) {
  // nth counts from 1; the value 0 is what FailAlways stores to match each call.
  rules_.insert({name, Rule{nth, status}});
}

void FaultInjector::FailAlways(const std::string &name, EFI_STATUS status) {
  rules_.insert({name, Rule{0, status}});
}

bool FaultInjector::Check(const std::string &name, EFI_STATUS *status) {
  // Calls are counted before the rules are looked at and whether or not one applies, from the
  // machine's start and not from when a rule was added. With two calls already made, a rule for
  // nth = 3 hits the next one. status is written only when the result is true.
  unsigned count = ++counts_[name];
  auto [first, last] = rules_.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (it->second.nth == 0 || it->second.nth == count) {
      *status = it->second.status;
      return true;
    }
  }
  return false;
}

unsigned FaultInjector::Count(const std::string &name) const {
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

// --- Machine ---

Machine::Machine() {
  // Thrown before anything is set. The destructor does not run for a constructor that throws, so
  // the machine already alive keeps its slot and its bus.
  if (gCurrent != nullptr) {
    throw std::logic_error("only one simulated machine may exist at a time");
  }
  gCurrent = this;
  host::SetHardwareBus(this);

  // Has to precede the NewHandle call at the end, which allocates from the objects arena made
  // here.
  MapMemory();

  boot_services_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // The upper half is the major version and the lower half the minor one in tenths: 2 and 70 stand
  // for UEFI 2.7.
  boot_services_.Hdr.Revision = (2u << 16) | 70;
  boot_services_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  InstallBootServiceThunks(&boot_services_);
  runtime_services_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime_services_.Hdr.Revision = (2u << 16) | 70;
  runtime_services_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  InstallRuntimeServiceThunks(&runtime_services_);

  // Static because the system table keeps a pointer to it after the constructor returns.
  static CHAR16 vendor[] = u"Ferncliff Simulator";
  system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_.Hdr.Revision = (2u << 16) | 70;
  system_table_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table_.FirmwareVendor = vendor;
  system_table_.FirmwareRevision = 0x00010000;
  system_table_.BootServices = &boot_services_;
  system_table_.RuntimeServices = &runtime_services_;

  hobs_ = std::make_unique<HobList>(*this);
  // The driver's own image handle, as the dispatcher creates it.
  image_handle_ = NewHandle();
}

Machine::~Machine() {
  host::SetHardwareBus(nullptr);
  // Poison belongs to addresses, and the next machine normally maps the same ones, so it is lifted
  // before the region goes.
  UnpoisonMemory(memory_, memory_size_);
  munmap(memory_, memory_size_);
  gCurrent = nullptr;
}

void Machine::MapMemory() {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  // MAP_FIXED_NOREPLACE makes the call fail when something already occupies the range, where plain
  // MAP_FIXED would silently replace that mapping.
  void *region = mmap(reinterpret_cast<void *>(kMemoryBase), kMemorySize, PROT_READ | PROT_WRITE,
                      flags | MAP_FIXED_NOREPLACE, -1, 0);
  if (region != MAP_FAILED && region != reinterpret_cast<void *>(kMemoryBase)) {
    munmap(region, kMemorySize);  // a kernel that took the address as a hint
    region = MAP_FAILED;
  }
  if (region == MAP_FAILED) {
    // Something else lives there: still below 4 GiB, though not repeatable.
    region = mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, flags | MAP_32BIT, -1, 0);
  }
  if (region == MAP_FAILED) {
    throw std::runtime_error("cannot map simulated memory below 4 GiB");
  }
  memory_ = static_cast<uint8_t *>(region);
  memory_size_ = kMemorySize;
  stack_ = memory_;
  stack_size_ = kStackSize;
  objects_ = Arena(memory_ + kStackSize, kObjectsSize);
  pool_arena_ = Arena(memory_ + kStackSize + kObjectsSize, kPoolSize);
  page_region_ = memory_ + kStackSize + kObjectsSize + kPoolSize;
  page_region_size_ = kPageRegionSize;
}

Machine *Machine::Current() { return gCurrent; }

RunResult Machine::RunBody(const std::function<EFI_STATUS()> &body) {
  // Done before each run, so HOBs added or changed between runs are laid out before the driver
  // looks for them.
  hobs_->Publish();
  RunResult result;
  // A halt or an exception inside a nested run does not end here: it passes this frame and is
  // reported by the outermost run, whose jump buffer and error slot are in use.
  if (running_) {
    // A run inside a run (a device model calling back) stays on its stack.
    result.status = body();
    return result;
  }
  running_ = true;
  halted_ = false;
  // CallOnStack passes a single pointer, so the body and the result reach RunOnStack through
  // members. They refer to this call's own objects and are cleared again once the stack is back.
  run_body_ = &body;
  run_result_ = &result;
  run_error_ = nullptr;
  void *fake_stack = nullptr;
  StartSwitch(&fake_stack, stack_, stack_size_);
  // The stack grows downwards, so the run starts at its upper end, which is 16-byte aligned
  // because the region begins on a page and the size is 8 MiB.
  CallOnStack(stack_ + stack_size_, &Machine::RunOnStack, this);
  FinishSwitch(fake_stack, nullptr, nullptr);
  running_ = false;
  run_body_ = nullptr;
  run_result_ = nullptr;
  // running_ is already false here, so the machine can run again after the exception. The exchange
  // leaves no reference to the exception behind in the machine.
  if (run_error_) std::rethrow_exception(std::exchange(run_error_, nullptr));
  return result;
}

// The body of a run, on the machine's stack. A halt jumps back here; an
// exception is carried over to the caller's stack.
void Machine::RunOnStack(void *machine) {
  Machine &m = *static_cast<Machine *>(machine);
  // There is no earlier fake stack to resume on a fresh entry, hence the null. The caller's bounds
  // are kept for the switch back at the end of this function.
  FinishSwitch(nullptr, &m.caller_stack_bottom_, &m.caller_stack_size_);
  // setjmp returns 0 at first and 1 when Halt jumps here. The jump abandons the frames in between
  // without running destructors, so cleanup in the body's C++ objects cannot be relied on after a
  // halt.
  if (setjmp(m.halt_jump_) == 0) {
    try {
      m.run_result_->status = (*m.run_body_)();
    } catch (...) {
      m.run_error_ = std::current_exception();
    }
  } else {
    m.run_result_->halted = true;
    m.run_result_->halt_reason = m.halt_reason_;
  }
  // The run's own fake stack goes with it.
  StartSwitch(nullptr, m.caller_stack_bottom_, m.caller_stack_size_);
}

void Machine::Halt(const char *reason) {
  halted_ = true;
  halt_reason_ = reason;
  // Outside a run halt_jump_ holds no live frame to jump to, so the process is aborted after the
  // reason is printed.
  if (!running_) {
    std::fprintf(stderr, "simulated processor halted outside Machine::Run: %s\n", reason);
    std::abort();
  }
  std::longjmp(halt_jump_, 1);
}

void Machine::FirmwareError(const std::string &what) { firmware_errors_.push_back(what); }

bool Machine::BeginCall(const std::string &name, EFI_STATUS *status) {
  NoteAccess();
  // True means that a fault rule applies and status holds the error to return in place of doing
  // the service; false leaves status untouched.
  return faults_.Check(name, status);
}

void Machine::RecordCall(const std::string &name, const std::string &detail, EFI_STATUS status) {
  Event event{EventKind::Call};
  event.name = name;
  event.detail = detail;
  event.status = status;
  // Needed because EFI_SUCCESS is 0 and would look the same as an event that carries no status.
  event.has_status = true;
  recorder_.Add(std::move(event));
}

// --- protocol database ---

EFI_HANDLE Machine::NewHandle() {
  auto object = std::make_unique<HandleObject>();
  // Creation order is kept in the object because the map's key is an address, and addresses say
  // nothing reliable about age once handles are freed. Events draw from the same counter.
  object->order = next_order_++;
  EFI_HANDLE handle = objects_.Allocate(kObjectSize);
  // Running out of handles throws, whereas DoCreateEvent returns EFI_OUT_OF_RESOURCES when the
  // same arena is full.
  if (handle == nullptr) throw std::runtime_error("the simulated firmware ran out of handles");
  handles_[handle] = std::move(object);
  return handle;
}

Machine::HandleObject *Machine::FindHandle(EFI_HANDLE handle) const {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.get();
}

// Makes a sorted snapshot, so searches give the oldest handle first and do not depend on
// addresses. The object pointers in it hold until the handle is removed.
std::vector<std::pair<EFI_HANDLE, Machine::HandleObject *>> Machine::HandlesInOrder() const {
  std::vector<std::pair<EFI_HANDLE, HandleObject *>> ordered;
  for (const auto &[handle, object] : handles_) ordered.push_back({handle, object.get()});
  std::sort(ordered.begin(), ordered.end(),
            [](const auto &a, const auto &b) { return a.second->order < b.second->order; });
  return ordered;
}

// Returns a pointer into the handle's protocol vector, valid until a protocol is added to or
// removed from that handle.
std::pair<EFI_GUID, void *> *Machine::Entry(HandleObject &object, const EFI_GUID &guid) {
  for (auto &entry : object.protocols) {
    if (entry.first == guid) return &entry;
  }
  return nullptr;
}

bool Machine::HasProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
  HandleObject *object = FindHandle(handle);
  return object != nullptr && Entry(*object, guid) != nullptr;
}

EFI_HANDLE Machine::InstallProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle) {
  EFI_HANDLE target = handle;
  // Uses the same path as the driver's calls: a null handle creates a new one. Errors become
  // exceptions here, such as a GUID already on the handle or a handle that does not exist.
  EFI_STATUS status = DoInstallProtocol(&target, &guid, EFI_NATIVE_INTERFACE, interface);
  if (EFI_ERROR(status)) {
    throw std::logic_error("InstallProtocol: " + StatusName(status));
  }
  return target;
}

void *Machine::FindProtocol(const EFI_GUID &guid) const {
  for (const auto &[handle, object] : HandlesInOrder()) {
    if (auto *entry = Entry(*object, guid)) return entry->second;
  }
  return nullptr;
}

// Reverse lookup from an interface pointer to its GUID. When one pointer is installed more than
// once, the oldest handle wins, then the earliest entry still on it; guid is not written when
// nothing matches.
bool Machine::ProtocolOf(const void *interface, EFI_GUID *guid) const {
  for (const auto &[handle, object] : HandlesInOrder()) {
    for (const auto &[entry_guid, entry_interface] : object->protocols) {
      if (entry_interface == interface) {
        *guid = entry_guid;
        return true;
      }
    }
  }
  return false;
}

EFI_STATUS Machine::DoInstallProtocol(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                      EFI_INTERFACE_TYPE type, void *interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  HandleObject *object = nullptr;
  if (*handle == nullptr) {
    *handle = NewHandle();
    object = FindHandle(*handle);
  } else {
    object = FindHandle(*handle);
    if (object == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // A GUID may appear once per handle, which is why Entry can stop at the first match. A handle
    // just created is empty and needs no such check.
    if (Entry(*object, *protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  object->protocols.push_back({*protocol, interface});
  return EFI_SUCCESS;
}

EFI_STATUS Machine::DoUninstallProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                        void *interface) {
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleObject *object = FindHandle(handle);
  if (object == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto &list = object->protocols;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Both GUID and pointer must match, so uninstalling with a stale interface returns
    // EFI_NOT_FOUND and changes nothing.
    if (it->first == *protocol && it->second == interface) {
      list.erase(it);
      // A handle ends with its last protocol, except the driver's image handle, which must outlive
      // having none. Erasing the map entry destroys the vector behind list, so list must not be
      // used after it.
      if (list.empty() && handle != image_handle_) {
        handles_.erase(handle);
        objects_.Free(handle);
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Machine::DoHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                     void **interface) {
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  HandleObject *object = FindHandle(handle);
  if (object == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *entry = Entry(*object, *protocol);
  // A known handle without the protocol gives EFI_UNSUPPORTED; an unknown handle gave
  // EFI_INVALID_PARAMETER above. In both cases the caller's interface pointer is already null.
  if (entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *interface = entry->second;
  return EFI_SUCCESS;
}

EFI_STATUS Machine::DoLocateProtocol(const EFI_GUID *protocol, void **interface) {
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  for (const auto &[handle, object] : HandlesInOrder()) {
    if (auto *entry = Entry(*object, *protocol)) {
      *interface = entry->second;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Machine::DoLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                         UINTN *count, EFI_HANDLE **buffer) {
  if (count == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *count = 0;
  *buffer = nullptr;
  if (type == ByProtocol && protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (type != ByProtocol && type != AllHandles) {
    return EFI_UNSUPPORTED;
  }
  std::vector<EFI_HANDLE> found;
  for (const auto &[handle, object] : HandlesInOrder()) {
    // AllHandles is tested first because protocol may be null for that search.
    if (type == AllHandles || Entry(*object, *protocol) != nullptr) found.push_back(handle);
  }
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  // The array comes from the simulated pool under the AllocatePool name, so the caller releases it
  // like other pool memory. Until it is filled, count and buffer stay at 0 and null, which is what
  // failures past the first check leave behind.
  auto *handles = static_cast<EFI_HANDLE *>(
      SimAllocatePool("AllocatePool", EfiBootServicesData, found.size() * sizeof(EFI_HANDLE)));
  if (handles == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::copy(found.begin(), found.end(), handles);
  *count = found.size();
  *buffer = handles;
  return EFI_SUCCESS;
}

// --- events and TPL ---

EFI_TPL Machine::DoRaiseTpl(EFI_TPL tpl) {
  EFI_TPL old = current_tpl_;
  // A wrong order is noted but still carried out: raising to 4 while at 8 records an error and
  // leaves the level at 4.
  if (tpl < old) {
    FirmwareError("RaiseTPL to " + std::to_string(tpl) + " below the current " +
                  std::to_string(old));
  }
  if (tpl > TPL_HIGH_LEVEL) {
    FirmwareError("RaiseTPL above TPL_HIGH_LEVEL");
  }
  current_tpl_ = tpl;
  return old;
}

void Machine::DoRestoreTpl(EFI_TPL tpl) {
  if (tpl > current_tpl_) {
    FirmwareError("RestoreTPL to " + std::to_string(tpl) + " above the current " +
                  std::to_string(current_tpl_));
  }
  current_tpl_ = tpl;
  // Lowering the level can release queued notifications; those above the new level run before this
  // call returns.
  DispatchNotifications();
}

EFI_STATUS Machine::DoCreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                  const void *context, const EFI_GUID *group, EFI_EVENT *event) {
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT)) {
    return EFI_INVALID_PARAMETER;
  }
  // The notify level must lie strictly between TPL_APPLICATION (4) and TPL_HIGH_LEVEL (31). Events
  // that never notify skip this test, which lets SignalEventGroup pass level 0 and no function.
  if (notifies && (notify == nullptr || tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  // These two types already imply an event group, so naming another one is refused.
  if (group != nullptr &&
      (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return EFI_INVALID_PARAMETER;
  }
  auto object = std::make_unique<EventObject>();
  object->type = type;
  object->notify_tpl = tpl;
  object->notify = notify;
  object->context = context;
  object->order = next_order_++;
  if (group != nullptr) {
    object->has_group = true;
    object->group = *group;
  }
  EFI_EVENT handle = objects_.Allocate(kObjectSize);
  if (handle == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  events_[handle] = std::move(object);
  *event = handle;
  return EFI_SUCCESS;
}

EFI_STATUS Machine::DoSignalEvent(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  // Targets are gathered first and queued together. No notify function runs until the loop below
  // is done, so none can close an event the loop has still to visit.
  std::vector<EFI_EVENT> targets;
  if (it->second->has_group) {
    EFI_GUID group = it->second->group;
    for (const auto &[handle, object] : events_) {
      if (object->has_group && object->group == group) targets.push_back(handle);
    }
  } else {
    targets.push_back(event);
  }
  for (EFI_EVENT target : targets) {
    EventObject &object = *events_[target];
    // An event signalled again before its notification has run is not queued twice.
    if (object.signaled) continue;
    object.signaled = true;
    if (object.type & EVT_NOTIFY_SIGNAL) {
      pending_.push_back(target);
    }
  }
  DispatchNotifications();
  return EFI_SUCCESS;
}

void Machine::SignalEventGroup(const EFI_GUID &group) {
  // A temporary event without a notification joins the group, and signalling it signals the other
  // members. If it cannot be created, signal stays null and the next two calls return without
  // effect.
  EFI_EVENT signal = nullptr;
  DoCreateEvent(0, 0, nullptr, nullptr, &group, &signal);
  DoSignalEvent(signal);
  DoCloseEvent(signal);
}

EFI_STATUS Machine::DoCloseEvent(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  // A queued notification must go along with its event, because DispatchNotifications looks
  // pending handles up in events_ and dereferences the result.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), event), pending_.end());
  events_.erase(it);
  objects_.Free(event);
  return EFI_SUCCESS;
}

void Machine::DispatchNotifications() {
  // The queue is searched afresh each time because a notify function may signal, create or close
  // events. At level 4 with 8, 16 and 8 pending, the 16 runs first, then the two 8s in signal
  // order.
  for (;;) {
    // Highest notify TPL first; signal order within one TPL.
    auto best = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      EventObject &object = *events_[*it];
      if (object.notify_tpl <= current_tpl_) continue;
      // The strict comparison keeps the earlier of two entries with equal levels.
      if (best == pending_.end() || object.notify_tpl > events_[*best]->notify_tpl) best = it;
    }
    if (best == pending_.end()) {
      return;
    }
    // Copied out because erasing the entry invalidates the iterator.
    EFI_EVENT event = *best;
    pending_.erase(best);
    EventObject &object = *events_[event];
    // A signal-type event is cleared when its notification is queued to run.
    object.signaled = false;
    EFI_TPL saved = current_tpl_;
    // While the function runs, a nested dispatch picks only events above this level. Afterwards
    // the old level is restored, and object is not used again since the function may have closed
    // its own event.
    current_tpl_ = object.notify_tpl;
    object.notify(event, const_cast<void *>(object.context));
    current_tpl_ = saved;
  }
}

// --- configuration table and variables ---

void Machine::RefreshConfigurationTable() {
  // The system table points straight into the vector, whose storage may move when it grows, so
  // this must follow each change to config_tables_.
  system_table_.NumberOfTableEntries = config_tables_.size();
  system_table_.ConfigurationTable = config_tables_.empty() ? nullptr : config_tables_.data();
}

EFI_STATUS Machine::DoInstallConfigurationTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto it = config_tables_.begin(); it != config_tables_.end(); ++it) {
    // For a GUID already listed, a null table removes the entry and another pointer replaces it in
    // place, keeping its position.
    if (it->VendorGuid == *guid) {
      if (table == nullptr) {
        config_tables_.erase(it);
      } else {
        it->VendorTable = table;
      }
      RefreshConfigurationTable();
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) {
    return EFI_NOT_FOUND;
  }
  config_tables_.push_back({*guid, table});
  RefreshConfigurationTable();
  return EFI_SUCCESS;
}

void Machine::SetConfigurationTable(const EFI_GUID &guid, void *table) {
  // The status is dropped on purpose of use: removing a table that is not listed gives
  // EFI_NOT_FOUND, which is no error for HobList::Publish with an unlisted list.
  DoInstallConfigurationTable(&guid, table);
}

void *Machine::ConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &entry : config_tables_) {
    if (entry.VendorGuid == guid) return entry.VendorTable;
  }
  return nullptr;
}

void Machine::SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                          std::vector<uint8_t> data) {
  // The GUID's text serves in the key, giving it an ordering the plain structure lacks. An
  // existing variable is replaced whole, attributes included.
  variables_[{name, GuidText(guid)}] = Variable{attributes, std::move(data)};
}

EFI_STATUS Machine::DoGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                  UINTN *size, void *data) {
  if (name == nullptr || guid == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = variables_.find({std::u16string(name), GuidText(*guid)});
  if (it == variables_.end()) {
    return EFI_NOT_FOUND;
  }
  const Variable &variable = it->second;
  // Checked before data, so a caller may ask for the length with a null buffer: with *size 0 and a
  // 10-byte variable it gets EFI_BUFFER_TOO_SMALL and 10.
  if (*size < variable.data.size()) {
    *size = variable.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(data, variable.data.data(), variable.data.size());
  *size = variable.data.size();
  if (attributes != nullptr) {
    *attributes = variable.attributes;
  }
  return EFI_SUCCESS;
}

// --- memory ---

void *Machine::SimAllocatePool(const std::string &allocator, EFI_MEMORY_TYPE type, size_t size) {
  void *buffer = pool_arena_.Allocate(size);
  if (buffer == nullptr) return nullptr;
  // The fill must come before MarkUndefined, since writing the bytes would make them defined again
  // for memcheck.
  std::memset(buffer, kPoolFill, size);
  MarkUndefined(buffer, size);
  pool_[buffer] = PoolBlock{type, size, allocator};
  return buffer;
}

EFI_STATUS Machine::SimFreePool(const std::string &allocator, void *buffer) {
  // Matches the exact start of a live block, so a second free, a null pointer and a pointer into
  // the middle of a block are all reported.
  auto it = pool_.find(buffer);
  if (it == pool_.end()) {
    FirmwareError(allocator == "SmmFreePool" ? "SmmFreePool of an unknown or freed pointer"
                                             : "FreePool of an unknown or freed pointer");
    return EFI_INVALID_PARAMETER;
  }
  pool_arena_.Free(buffer);
  pool_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Machine::DoAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                    UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || type >= MaxAllocateType || memory_type >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  if (pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t base = (uint64_t)(uintptr_t)page_region_;
  const uint64_t size = pages * EFI_PAGE_SIZE;
  // Tests a range of the requested size as half-open: a block ending at 0x42001000 does not clash
  // with one starting there. It must also lie wholly inside the page region.
  auto is_free = [&](uint64_t start) {
    if (start < base || start + size > base + page_region_size_) return false;
    for (const auto &[address, block] : pages_) {
      uint64_t end = address + block.pages * EFI_PAGE_SIZE;
      if (start < end && address < start + size) return false;
    }
    return true;
  };
  uint64_t chosen = 0;
  if (type == AllocateAddress) {
    if (*memory % EFI_PAGE_SIZE != 0 || !is_free(*memory)) return EFI_NOT_FOUND;
    chosen = *memory;
  } else {
    // Highest free range first, as firmware allocates top-down.
    uint64_t limit = base + page_region_size_;
    // The given address is the last byte the block may use, hence the + 1. 0x42FFFFFF gives a
    // limit of 0x43000000, and 0x43000800 is rounded down to that same limit.
    if (type == AllocateMaxAddress && *memory + 1 < limit) {
      limit = (*memory + 1) & ~(uint64_t)(EFI_PAGE_SIZE - 1);
    }
    // start is the end of the candidate range and moves down a page at a time until the range
    // would begin below the region.
    for (uint64_t start = limit; start >= base + size; start -= EFI_PAGE_SIZE) {
      if (is_free(start - size)) {
        chosen = start - size;
        break;
      }
    }
    // Zero can mark failure because the region never starts at address 0.
    if (chosen == 0) return EFI_NOT_FOUND;
  }
  std::memset((void *)(uintptr_t)chosen, kPoolFill, size);
  MarkUndefined((void *)(uintptr_t)chosen, size);
  pages_[chosen] = PageBlock{memory_type, pages};
  *memory = chosen;
  return EFI_SUCCESS;
}

EFI_STATUS Machine::DoFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory % EFI_PAGE_SIZE != 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = pages_.find(memory);
  // Blocks are freed whole: an address inside an allocation or a different page count is reported
  // and frees nothing.
  if (it == pages_.end() || it->second.pages != pages) {
    FirmwareError("FreePages of memory not allocated as given");
    return EFI_NOT_FOUND;
  }
  pages_.erase(it);
  return EFI_SUCCESS;
}

void Machine::AddFirmwareMemory(const void *start, size_t size, EFI_MEMORY_TYPE type,
                                uint64_t attributes) {
  // Memory map descriptors count whole pages, so a start inside a page would also describe its
  // neighbour's bytes. The size may be any number of bytes; MemoryMap rounds it up.
  if ((uintptr_t)start % EFI_PAGE_SIZE != 0) {
    throw std::logic_error("firmware memory must begin a page of its own");
  }
  firmware_memory_.push_back({(uint64_t)(uintptr_t)start, size, type, attributes});
}

std::vector<EFI_MEMORY_DESCRIPTOR> Machine::MemoryMap() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  auto add = [&map](uint64_t start, uint64_t size, EFI_MEMORY_TYPE type,
                    uint64_t attributes = kRamAttributes) {
    // Drops the empty gaps that adjoining allocations produce.
    if (size == 0) return;
    EFI_MEMORY_DESCRIPTOR descriptor{};
    descriptor.Type = type;
    descriptor.PhysicalStart = start;
    descriptor.NumberOfPages = EFI_SIZE_TO_PAGES(size);
    descriptor.Attribute = attributes;
    map.push_back(descriptor);
  };
  // Follows the end of the last block while pages_ is walked in address order, so what lies
  // between blocks is free memory. With one 2-page block at 0x42003000 in a region from
  // 0x42000000, the result is 3 free pages, the block, then 16379 free pages.
  uint64_t free_from = (uint64_t)(uintptr_t)page_region_;
  for (const auto &[address, block] : pages_) {
    add(free_from, address - free_from, EfiConventionalMemory);
    add(address, block.pages * EFI_PAGE_SIZE, block.type);
    free_from = address + block.pages * EFI_PAGE_SIZE;
  }
  add(free_from, (uint64_t)(uintptr_t)page_region_ + page_region_size_ - free_from,
      EfiConventionalMemory);
  if (hobs_->Start()) add((uint64_t)(uintptr_t)hobs_->Start(), hobs_->Size(), EfiBootServicesData);
  for (const FirmwareMemory &memory : firmware_memory_) {
    add(memory.start, memory.size, memory.type, memory.attributes);
  }
  // The HOB list and the added firmware memory can lie anywhere relative to the page region, so
  // the descriptors are put in order at the end.
  std::sort(map.begin(), map.end(),
            [](const EFI_MEMORY_DESCRIPTOR &a, const EFI_MEMORY_DESCRIPTOR &b) {
              return a.PhysicalStart < b.PhysicalStart;
            });
  return map;
}

EFI_STATUS Machine::DoGetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                   UINTN *descriptor_size, UINT32 *descriptor_version) {
  // Descriptors are spaced wider than the structure, as firmware commonly
  // spaces them, so a caller that steps by the structure's size goes wrong
  // here as it would on a real machine.
  constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = MemoryMap();
  UINTN needed = descriptors.size() * kDescriptorSize;
  // Reported even when the buffer turns out too small, so the caller can size the next attempt.
  if (descriptor_size != nullptr) *descriptor_size = kDescriptorSize;
  if (descriptor_version != nullptr) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null map is accepted for the sizing call above, but not once the given size is large enough.
  if (map == nullptr || key == nullptr || descriptor_size == nullptr ||
      descriptor_version == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Also clears the 8 bytes between descriptors: each takes 48 bytes for a 40-byte structure, so 5
  // descriptors need 240.
  std::memset(map, 0, needed);
  for (size_t i = 0; i < descriptors.size(); i++) {
    std::memcpy((uint8_t *)map + i * kDescriptorSize, &descriptors[i], sizeof(descriptors[i]));
  }
  *size = needed;
  *key = pool_.size() + pages_.size();  // nothing here checks it
  return EFI_SUCCESS;
}

// --- buses ---

// The first device, owned ones before borrowed ones, that answers.
template <class Device, class Answers>
static Device *FirstAnswering(const std::vector<std::unique_ptr<Device>> &owned,
                              const std::vector<Device *> &borrowed, Answers answers) {
  // Within a list the device registered earlier wins where two claim the same address.
  for (const auto &device : owned) {
    if (answers(*device)) return device.get();
  }
  for (Device *device : borrowed) {
    if (answers(*device)) return device;
  }
  return nullptr;
}

IoDevice *Machine::IoDeviceFor(uint16_t port) const {
  return FirstAnswering(io_devices_, io_borrowed_,
                        [port](const IoDevice &device) { return device.ClaimsPort(port); });
}

MmioDevice *Machine::MmioDeviceFor(uint64_t address) const {
  return FirstAnswering(mmio_devices_, mmio_borrowed_,
                        [address](const MmioDevice &device) { return device.Decodes(address); });
}

static constexpr uint64_t kConfigWindowBase = 0x80000000;
// 256 MiB hold 256 buses of 1 MiB each, so the window ends at 0x8FFFFFFF and the bus number fits a
// byte.
static constexpr uint64_t kConfigWindowSize = 0x10000000;

static bool InConfigWindow(uint64_t address) {
  return address >= kConfigWindowBase && address < kConfigWindowBase + kConfigWindowSize;
}

// A configuration access decoded from its address in the window: bus
// 27:20, device 19:15, function 14:12, register 11:0.
static Event ConfigEvent(EventKind kind, uint64_t address, unsigned bits) {
  // For 0x80113010 the offset is 0x113010, which gives bus 1, device 2, function 3, register 0x10.
  uint64_t offset = address - kConfigWindowBase;
  Event event{kind};
  event.bus = (uint8_t)(offset >> 20);
  event.device = (uint8_t)((offset >> 15) & 0x1F);
  event.function = (uint8_t)((offset >> 12) & 0x7);
  event.offset = (uint16_t)(offset & 0xFFF);
  event.bits = bits;
  event.address = address;
  return event;
}

// The legacy configuration mechanism: an address latched at 0xCF8 (bit 31
// enables it), data at 0xCFC to 0xCFF.
static constexpr uint16_t kConfigAddressPort = 0xCF8;
static constexpr uint16_t kConfigDataPort = 0xCFC;
static constexpr uint32_t kConfigEnable = 0x80000000u;

static Event LegacyConfigEvent(EventKind kind, uint32_t latch, uint16_t port, unsigned bits) {
  Event event{kind};
  // The cast drops the enable bit: a latch of 0x80011310 gives bus 1, and below it device 2 and
  // function 3.
  event.bus = (uint8_t)(latch >> 16);
  event.device = (uint8_t)((latch >> 11) & 0x1F);
  event.function = (uint8_t)((latch >> 8) & 0x7);
  // The latch selects a 4-byte register and the port the byte within it: latch 0x80011310 read
  // through 0xCFE reaches offset 0x12.
  event.offset = (uint16_t)((latch & 0xFC) + (port - kConfigDataPort));
  event.bits = bits;
  event.address = port;
  return event;
}

uint32_t Machine::IoRead(uint16_t port, unsigned bits) {
  NoteAccess();
  // Only a 32-bit access reaches the latch; narrower ones at this port go on to the ordinary port
  // devices.
  if (port == kConfigAddressPort && bits == 32) {
    if (recorder_.enabled) recorder_.Add(Event{EventKind::IoRead, port, bits, config_address_});
    return config_address_;
  }
  // With the enable bit clear, the data ports are looked up among the port devices like others.
  if (port >= kConfigDataPort && port < kConfigDataPort + 4 && (config_address_ & kConfigEnable)) {
    Event event = LegacyConfigEvent(EventKind::CfgRead, config_address_, port, bits);
    PciFunction *function = pci_root_.Route(0, event.bus, event.device, event.function);
    // An absent function reads as all ones, 0xFFFF for 16 bits, which is how software detects an
    // empty slot. The mask also cuts off bits a device returns beyond the access width.
    event.value = function ? function->ConfigRead(event.offset, bits) & Ones(bits) : Ones(bits);
    if (recorder_.enabled) recorder_.Add(event);
    return (uint32_t)event.value;
  }
  IoDevice *device = IoDeviceFor(port);
  uint32_t value = device ? device->IoRead(port, bits) & Ones(bits) : Ones(bits);
  if (recorder_.enabled) {
    recorder_.Add(Event{EventKind::IoRead, port, bits, value});
  }
  return value;
}

void Machine::IoWrite(uint16_t port, unsigned bits, uint32_t value) {
  NoteAccess();
  // Masked first, so the trace and the device see the same value.
  value &= Ones(bits);
  if (port == kConfigAddressPort && bits == 32) {
    config_address_ = value;
    if (recorder_.enabled) recorder_.Add(Event{EventKind::IoWrite, port, bits, value});
    return;
  }
  if (port >= kConfigDataPort && port < kConfigDataPort + 4 && (config_address_ & kConfigEnable)) {
    Event event = LegacyConfigEvent(EventKind::CfgWrite, config_address_, port, bits);
    event.value = value;
    // Recorded before the device acts, so whatever it does in response follows the write in the
    // trace. A write to an absent function is still recorded and then dropped.
    if (recorder_.enabled) recorder_.Add(event);
    if (PciFunction *function = pci_root_.Route(0, event.bus, event.device, event.function)) {
      function->ConfigWrite(event.offset, bits, value);
    }
    return;
  }
  if (recorder_.enabled) {
    recorder_.Add(Event{EventKind::IoWrite, port, bits, value});
  }
  if (IoDevice *device = IoDeviceFor(port)) {
    device->IoWrite(port, bits, value);
  }
}

uint32_t Machine::MmioRead(uint64_t address, unsigned bits) {
  NoteAccess();
  // Tested before the MMIO devices, so a device claiming addresses inside the window is not asked.
  if (InConfigWindow(address)) {
    Event event = ConfigEvent(EventKind::CfgRead, address, bits);
    PciFunction *function = pci_root_.Route(0, event.bus, event.device, event.function);
    uint32_t value = function ? function->ConfigRead(event.offset, bits) & Ones(bits) : Ones(bits);
    event.value = value;
    if (recorder_.enabled) recorder_.Add(event);
    return value;
  }
  MmioDevice *device = MmioDeviceFor(address);
  uint32_t value = device ? device->MmioRead(address, bits) & Ones(bits) : Ones(bits);
  if (recorder_.enabled) {
    recorder_.Add(Event{EventKind::MmioRead, address, bits, value});
  }
  return value;
}

void Machine::MmioWrite(uint64_t address, unsigned bits, uint32_t value) {
  NoteAccess();
  value &= Ones(bits);
  if (InConfigWindow(address)) {
    Event event = ConfigEvent(EventKind::CfgWrite, address, bits);
    event.value = value;
    if (recorder_.enabled) recorder_.Add(event);
    if (PciFunction *function = pci_root_.Route(0, event.bus, event.device, event.function)) {
      function->ConfigWrite(event.offset, bits, value);
    }
    return;
  }
  // Also recorded when no device decodes the address, which shows stray writes in the trace.
  if (recorder_.enabled) {
    recorder_.Add(Event{EventKind::MmioWrite, address, bits, value});
  }
  if (MmioDevice *device = MmioDeviceFor(address)) {
    device->MmioWrite(address, bits, value);
  }
}

uint64_t Machine::MsrRead(uint32_t index) {
  NoteAccess();
  auto it = msrs_.find(index);
  uint64_t value = it == msrs_.end() ? 0 : it->second;
  // An unmodelled MSR does not stop the run: the read is noted as a firmware error and gives 0.
  if (it == msrs_.end()) {
    FirmwareError("read of an MSR the machine does not model: " + Hex(index));
  }
  if (recorder_.enabled) {
    recorder_.Add(Event{EventKind::MsrRead, index, 64, value});
  }
  return value;
}

void Machine::Breakpoint() {
  NoteAccess();
  // Counted even when the recorder is off; execution then continues.
  breakpoints_++;
  if (recorder_.enabled) {
    recorder_.Add(Event{EventKind::Breakpoint});
  }
}

void Machine::Pause() {
  if (++pauses_without_access_ >= dead_loop_pause_limit) {
    // Reset before Halt, which never returns here, so the next run does not start at the limit.
    pauses_without_access_ = 0;
    Halt("dead loop: the processor spins without touching any device");
  }
}

}  // namespace sim
