// The boot- and runtime-services tables the simulator hands to the driver:
// EFIAPI thunks that record each call, apply fault injection and forward to
// the current Machine.
#include <Uefi.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/Format.h"
#include "sim/Machine.h"

namespace sim {
namespace {

// Looked up afresh at each use, as the tables' functions carry no context of their own. A Machine
// must be current before a service that uses it is called.
Machine &M() { return *Machine::Current(); }

// Records the call and returns its status.
EFI_STATUS Done(const char *name, const std::string &detail, EFI_STATUS status) {
  // Arguments are evaluated before the call, so a service that ends in Done(..., M().DoX(...))
  // does its work first and is recorded second. Services whose work may set off further calls
  // record themselves beforehand instead.
  M().RecordCall(name, detail, status);
  return status;
}

// Returns from the function it stands in, so it fits just those that return EFI_STATUS. It has to
// come before the service changes anything: an injected failure then leaves the machine and the
// caller's outputs as they were. The detail must already be built, since the injected line shows
// it too, marked " (injected)".
#define INJECT(Name, Detail)                                               \
  do {                                                                     \
    EFI_STATUS injected_;                                                  \
    if (M().BeginCall(Name, &injected_)) {                                 \
      return Done(Name, (Detail) + std::string(" (injected)"), injected_); \
    }                                                                      \
  } while (false)

// The service returns the old TPL and has no status to fail with, so what BeginCall answers is
// dropped and the raise goes ahead. The line is recorded after the work because it shows the old
// level.
EFI_TPL EFIAPI RaiseTpl(EFI_TPL tpl) {
  EFI_STATUS unused;
  M().BeginCall("RaiseTPL", &unused);
  EFI_TPL old = M().DoRaiseTpl(tpl);
  M().RecordCall("RaiseTPL", std::to_string(tpl) + " old=" + std::to_string(old), EFI_SUCCESS);
  return old;
}

VOID EFIAPI RestoreTpl(EFI_TPL tpl) {
  EFI_STATUS unused;
  M().BeginCall("RestoreTPL", &unused);
  // Recorded before the level drops. In UEFI, lowering the TPL lets pending notifications run, and
  // what they call should follow this line in the trace, not precede it.
  M().RecordCall("RestoreTPL", std::to_string(tpl), EFI_SUCCESS);
  M().DoRestoreTpl(tpl);
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory) {
  // The address is an input for some allocation types (a fixed address or an upper bound) and the
  // output for all of them. It is put into the text now, before the call overwrites it; a null
  // pointer leaves it out.
  std::string detail = "type=" + std::to_string(type) + " memory=" + std::to_string(memory_type) +
                       " pages=" + std::to_string(pages) +
                       (memory ? " address=" + Hex(*memory) : std::string());
  INJECT("AllocatePages", detail);
  EFI_STATUS status = M().DoAllocatePages(type, memory_type, pages, memory);
  // Read back on success alone, when memory is known to hold a result; after a failure it may be
  // null.
  if (!EFI_ERROR(status)) detail += " -> " + Hex(*memory);
  return Done("AllocatePages", detail, status);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  std::string detail = Hex(memory) + " pages=" + std::to_string(pages);
  INJECT("FreePages", detail);
  return Done("FreePages", detail, M().DoFreePages(memory, pages));
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  std::string detail = "type=" + std::to_string(type) + " size=" + std::to_string(size);
  INJECT("AllocatePool", detail);
  // Checked after injection, so an injected fault wins over a bad argument. Refused types get no
  // pool memory, and the caller's pointer is left untouched.
  if (buffer == nullptr || type >= EfiMaxMemoryType || type == EfiConventionalMemory ||
      type == EfiPersistentMemory) {
    return Done("AllocatePool", detail, EFI_INVALID_PARAMETER);
  }
  *buffer = M().SimAllocatePool("AllocatePool", type, size);
  // By now the caller's pointer has been set to null as well, unlike on the invalid-parameter path
  // above.
  if (*buffer == nullptr) return Done("AllocatePool", detail, EFI_OUT_OF_RESOURCES);
  return Done("AllocatePool", detail + " -> " + Hex((uintptr_t)*buffer), EFI_SUCCESS);
}

EFI_STATUS EFIAPI FreePool(VOID *buffer) {
  std::string detail = Hex((uintptr_t)buffer);
  INJECT("FreePool", detail);
  return Done("FreePool", detail, M().SimFreePool("FreePool", buffer));
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                               UINTN *descriptor_size, UINT32 *descriptor_version) {
  // The same variable carries the buffer size in and the map size out, so the caller's value is
  // saved in the text before the call changes it.
  std::string detail = "size=" + (size ? std::to_string(*size) : std::string("null"));
  INJECT("GetMemoryMap", detail);
  EFI_STATUS status = M().DoGetMemoryMap(size, map, key, descriptor_size, descriptor_version);
  // The size is shown whatever the status, so a first call with too small a buffer shows the size
  // it was told to come back with. A null size prints as 0.
  return Done("GetMemoryMap", detail + " -> " + std::to_string(size ? *size : 0), status);
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                              EFI_EVENT *event) {
  std::string detail = "type=" + Hex(type) + " tpl=" + std::to_string(tpl);
  INJECT("CreateEvent", detail);
  // The null is the event group: both ways of creating an event end in DoCreateEvent, and this one
  // has no group to give.
  return Done("CreateEvent", detail, M().DoCreateEvent(type, tpl, notify, context, nullptr, event));
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                CONST VOID *context, CONST EFI_GUID *group, EFI_EVENT *event) {
  // The group is named because it decides what signals the event; the context is shown as a bare
  // address and is not followed.
  std::string detail = "type=" + Hex(type) + " tpl=" + std::to_string(tpl) +
                       " group=" + (group ? GuidName(group) : std::string("none")) +
                       " context=" + Hex((uintptr_t)context);
  INJECT("CreateEventEx", detail);
  return Done("CreateEventEx", detail, M().DoCreateEvent(type, tpl, notify, context, group, event));
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  INJECT("SignalEvent", Hex((uintptr_t)event));
  // Recorded before the signal, so that calls made by a notification function come after it in the
  // trace. The status is not known yet, so the line says EFI_SUCCESS; the caller gets the one
  // DoSignalEvent returns.
  M().RecordCall("SignalEvent", Hex((uintptr_t)event), EFI_SUCCESS);
  return M().DoSignalEvent(event);
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  INJECT("CloseEvent", Hex((uintptr_t)event));
  return Done("CloseEvent", Hex((uintptr_t)event), M().DoCloseEvent(event));
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, CONST EFI_GUID *protocol,
                                           EFI_INTERFACE_TYPE type, VOID *interface) {
  // Shows the handle as the caller passed it. In UEFI a handle holding null asks for a new one, so
  // such a call reads as a null handle here and the created handle is not in this line.
  std::string detail =
      GuidName(protocol) + " handle=" + (handle ? Hex((uintptr_t)*handle) : std::string("null"));
  INJECT("InstallProtocolInterface", detail);
  EFI_STATUS status = M().DoInstallProtocol(handle, protocol, type, interface);
  return Done("InstallProtocolInterface", detail, status);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, CONST EFI_GUID *protocol,
                                             VOID *interface) {
  std::string detail = GuidName(protocol) + " handle=" + Hex((uintptr_t)handle);
  INJECT("UninstallProtocolInterface", detail);
  return Done("UninstallProtocolInterface", detail,
              M().DoUninstallProtocol(handle, protocol, interface));
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, CONST EFI_GUID *protocol, VOID **interface) {
  std::string detail = Hex((uintptr_t)handle) + " " + GuidName(protocol);
  INJECT("HandleProtocol", detail);
  return Done("HandleProtocol", detail, M().DoHandleProtocol(handle, protocol, interface));
}

// RegisterProtocolNotify answers EFI_UNSUPPORTED in this table, so it hands out no registration
// key; the argument is neither recorded nor passed on. The search key of LocateHandleBuffer is
// treated the same way.
EFI_STATUS EFIAPI LocateProtocol(CONST EFI_GUID *protocol, VOID *registration, VOID **interface) {
  std::string detail = GuidName(protocol);
  INJECT("LocateProtocol", detail);
  return Done("LocateProtocol", detail, M().DoLocateProtocol(protocol, interface));
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, CONST EFI_GUID *protocol,
                                     VOID *key, UINTN *count, EFI_HANDLE **buffer) {
  std::string detail = "type=" + std::to_string(type) + " " + GuidName(protocol);
  INJECT("LocateHandleBuffer", detail);
  EFI_STATUS status = M().DoLocateHandleBuffer(type, protocol, count, buffer);
  // The count and buffer are outputs and are read after success alone. In UEFI the caller frees
  // this buffer, and its address here lets a reader pair the call with the later FreePool line.
  if (!EFI_ERROR(status)) {
    detail += " count=" + std::to_string(*count) + " buffer=" + Hex((uintptr_t)*buffer);
  }
  return Done("LocateHandleBuffer", detail, status);
}

using Pairs = std::vector<std::pair<const EFI_GUID *, void *>>;

// The (GUID, interface) pairs of a variadic call, up to the null GUID that
// ends them; each GUID is named in the call's detail.
Pairs ReadPairs(EFI_VA_LIST &args, std::string &detail) {
  // The list can be walked once, but undoing a failed call needs the pairs again, so they are
  // collected first. For the arguments g1, p1, g2, p2, null the result is two pairs and two names
  // in the detail.
  Pairs pairs;
  for (;;) {
    const EFI_GUID *guid = EFI_VA_ARG(args, const EFI_GUID *);
    // Tested before an interface is read: the closing null stands alone, with no interface after
    // it. A caller that leaves it out makes the loop run past its arguments.
    if (guid == nullptr) break;
    void *interface = EFI_VA_ARG(args, void *);
    pairs.push_back({guid, interface});
    detail += " " + GuidName(guid);
  }
  return pairs;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  std::string detail = handle ? Hex((uintptr_t)*handle) : std::string("null");
  // The EFI_VA macros are needed because an EFIAPI function may use another calling convention
  // than the host compiler's own, and a plain va_list would then read the wrong places.
  EFI_VA_LIST args;
  EFI_VA_START(args, handle);
  Pairs pairs = ReadPairs(args, detail);
  EFI_VA_END(args);
  // Comes after the pairs are read, so that an injected failure still names the protocols it
  // refused.
  INJECT("InstallMultipleProtocolInterfaces", detail);
  if (handle == nullptr) {
    return Done("InstallMultipleProtocolInterfaces", detail, EFI_INVALID_PARAMETER);
  }
  // The first install may fill in a null handle, so the caller's value is kept for the failure
  // path.
  EFI_HANDLE original = *handle;
  size_t installed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  // The same handle pointer serves each pair: if the first install creates a handle, the following
  // ones land on it. An empty list installs nothing and succeeds.
  for (const auto &[guid, interface] : pairs) {
    status = M().DoInstallProtocol(handle, guid, EFI_NATIVE_INTERFACE, interface);
    if (EFI_ERROR(status)) break;
    installed++;
  }
  if (EFI_ERROR(status)) {
    // All or nothing: take back what this call installed.
    for (size_t i = 0; i < installed; i++) {
      // If the third of three pairs fails, installed is 2 and pairs 0 and 1 are taken back. They
      // sit on *handle, which may be the new handle, so this has to run before the original value
      // is restored. Going to the Machine directly keeps the undo clear of this table's fault
      // injection and trace lines.
      M().DoUninstallProtocol(*handle, pairs[i].first, pairs[i].second);
    }
    *handle = original;
  }
  return Done("InstallMultipleProtocolInterfaces", detail, status);
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  std::string detail = Hex((uintptr_t)handle);
  EFI_VA_LIST args;
  EFI_VA_START(args, handle);
  Pairs pairs = ReadPairs(args, detail);
  EFI_VA_END(args);
  INJECT("UninstallMultipleProtocolInterfaces", detail);
  size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  // Stops at the first pair that cannot be removed; removed then counts the pairs before it, which
  // are the ones to put back.
  for (const auto &[guid, interface] : pairs) {
    status = M().DoUninstallProtocol(handle, guid, interface);
    if (EFI_ERROR(status)) break;
    removed++;
  }
  if (EFI_ERROR(status)) {
    for (size_t i = 0; i < removed; i++) {
      // DoInstallProtocol takes a pointer to a handle. A fresh copy for each pair means that a
      // write through it cannot redirect the pairs after it.
      EFI_HANDLE target = handle;
      M().DoInstallProtocol(&target, pairs[i].first, EFI_NATIVE_INTERFACE, pairs[i].second);
    }
    // Replaces the failing pair's own status: UEFI names this one answer for the call, whichever
    // pair failed and why.
    status = EFI_INVALID_PARAMETER;
  }
  return Done("UninstallMultipleProtocolInterfaces", detail, status);
}

EFI_STATUS EFIAPI InstallConfigurationTable(CONST EFI_GUID *guid, VOID *table) {
  // In UEFI a null table asks for the entry of that GUID to be removed, so the address tells a
  // removal from an installation in the trace.
  std::string detail = GuidName(guid) + " " + Hex((uintptr_t)table);
  INJECT("InstallConfigurationTable", detail);
  return Done("InstallConfigurationTable", detail, M().DoInstallConfigurationTable(guid, table));
}

// CopyMem must cope with overlapping buffers, which memcpy does not. Neither this nor SetMem
// touches the Machine, so they leave no trace line and take no injected fault.
VOID EFIAPI CopyMemService(VOID *destination, VOID *source, UINTN length) {
  std::memmove(destination, source, length);
}

// SetMem takes the size before the value and memset the value before the size, so the two
// arguments change places.
VOID EFIAPI SetMemService(VOID *buffer, UINTN size, UINT8 value) {
  std::memset(buffer, value, size);
}

// Services the driver has no use for answer "Unsupported" and are recorded,
// so an unexpected call shows in the trace.
template <const char *Name, class... Args>
EFI_STATUS EFIAPI Unsupported(Args...) {
  // The arguments are dropped, so the line has no detail. There is no BeginCall either, so faults
  // cannot be injected into these services.
  return Done(Name, "", EFI_UNSUPPORTED);
}

// Named arrays, because a string literal cannot be a template argument. Each name, with its
// argument types, makes a separate function that knows what to record.
constexpr char kSetTimer[] = "SetTimer";
constexpr char kWaitForEvent[] = "WaitForEvent";
constexpr char kCheckEvent[] = "CheckEvent";
constexpr char kReinstall[] = "ReinstallProtocolInterface";
constexpr char kRegisterNotify[] = "RegisterProtocolNotify";
constexpr char kLocateHandle[] = "LocateHandle";
constexpr char kLocateDevicePath[] = "LocateDevicePath";
constexpr char kLoadImage[] = "LoadImage";
constexpr char kStartImage[] = "StartImage";
constexpr char kExit[] = "Exit";
constexpr char kUnloadImage[] = "UnloadImage";
constexpr char kExitBootServices[] = "ExitBootServices";
constexpr char kMonotonic[] = "GetNextMonotonicCount";
// Answers at once like the others, so a Stall costs no time and a delay loop shows as a run of
// call lines.
constexpr char kStall[] = "Stall";
constexpr char kWatchdog[] = "SetWatchdogTimer";
constexpr char kConnect[] = "ConnectController";
constexpr char kDisconnect[] = "DisconnectController";
constexpr char kOpenProtocol[] = "OpenProtocol";
constexpr char kCloseProtocol[] = "CloseProtocol";
constexpr char kOpenInfo[] = "OpenProtocolInformation";
constexpr char kPerHandle[] = "ProtocolsPerHandle";
constexpr char kCrc32[] = "CalculateCrc32";

EFI_STATUS EFIAPI GetVariable(CONST CHAR16 *name, CONST EFI_GUID *guid, UINT32 *attributes,
                              UINTN *size, VOID *data) {
  // Whether the caller asked for the attributes is part of the call, as a
  // variable driver sees it.
  std::string detail = (name ? Narrow(name) : std::string("null")) + " " + GuidName(guid) +
                       " attributes=" + (attributes ? "given" : "null") +
                       " size=" + (size ? std::to_string(*size) : std::string("null"));
  INJECT("GetVariable", detail);
  // The size in the detail was taken before this call, which may replace it with the size of the
  // variable.
  return Done("GetVariable", detail, M().DoGetVariable(name, guid, attributes, size, data));
}

constexpr char kGetTime[] = "GetTime";
constexpr char kSetTime[] = "SetTime";
constexpr char kGetWakeupTime[] = "GetWakeupTime";
constexpr char kSetWakeupTime[] = "SetWakeupTime";
constexpr char kSetVirtualAddressMap[] = "SetVirtualAddressMap";
constexpr char kConvertPointer[] = "ConvertPointer";
constexpr char kGetNextVariableName[] = "GetNextVariableName";
constexpr char kSetVariable[] = "SetVariable";
constexpr char kHighCount[] = "GetNextHighMonotonicCount";
constexpr char kUpdateCapsule[] = "UpdateCapsule";
constexpr char kQueryCapsule[] = "QueryCapsuleCapabilities";
constexpr char kQueryVariableInfo[] = "QueryVariableInfo";

VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) {
  // Recorded before Halt, because a reset is not expected to come back to its caller.
  M().RecordCall("ResetSystem", "", EFI_SUCCESS);
  M().Halt("ResetSystem");
}

}  // namespace

// Sets function pointers and nothing else: the table's header and data fields are left to the
// caller. The types listed after each Unsupported name must match the member's parameters exactly,
// or the assignment does not compile.
void InstallBootServiceThunks(EFI_BOOT_SERVICES *t) {
  t->RaiseTPL = RaiseTpl;
  t->RestoreTPL = RestoreTpl;
  t->AllocatePages = AllocatePages;
  t->FreePages = FreePages;
  t->GetMemoryMap = GetMemoryMap;
  t->AllocatePool = AllocatePool;
  t->FreePool = FreePool;
  t->CreateEvent = CreateEvent;
  t->SetTimer = Unsupported<kSetTimer, EFI_EVENT, EFI_TIMER_DELAY, UINT64>;
  t->WaitForEvent = Unsupported<kWaitForEvent, UINTN, EFI_EVENT *, UINTN *>;
  t->SignalEvent = SignalEvent;
  t->CloseEvent = CloseEvent;
  t->CheckEvent = Unsupported<kCheckEvent, EFI_EVENT>;
  t->InstallProtocolInterface = InstallProtocolInterface;
  t->ReinstallProtocolInterface =
      Unsupported<kReinstall, EFI_HANDLE, CONST EFI_GUID *, VOID *, VOID *>;
  t->UninstallProtocolInterface = UninstallProtocolInterface;
  t->HandleProtocol = HandleProtocol;
  t->RegisterProtocolNotify = Unsupported<kRegisterNotify, CONST EFI_GUID *, EFI_EVENT, VOID **>;
  // Handle searches work through LocateHandleBuffer alone. A driver changed to call LocateHandle
  // gets EFI_UNSUPPORTED and needs a real thunk here first.
  t->LocateHandle = Unsupported<kLocateHandle, EFI_LOCATE_SEARCH_TYPE, CONST EFI_GUID *, VOID *,
                                UINTN *, EFI_HANDLE *>;
  t->LocateDevicePath =
      Unsupported<kLocateDevicePath, CONST EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *>;
  t->InstallConfigurationTable = InstallConfigurationTable;
  t->LoadImage = Unsupported<kLoadImage, BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *,
                             UINTN, EFI_HANDLE *>;
  t->StartImage = Unsupported<kStartImage, EFI_HANDLE, UINTN *, CHAR16 **>;
  t->Exit = Unsupported<kExit, EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *>;
  t->UnloadImage = Unsupported<kUnloadImage, EFI_HANDLE>;
  t->ExitBootServices = Unsupported<kExitBootServices, EFI_HANDLE, UINTN>;
  t->GetNextMonotonicCount = Unsupported<kMonotonic, UINT64 *>;
  t->Stall = Unsupported<kStall, UINTN>;
  t->SetWatchdogTimer = Unsupported<kWatchdog, UINTN, UINT64, UINTN, CHAR16 *>;
  t->ConnectController =
      Unsupported<kConnect, EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN>;
  t->DisconnectController = Unsupported<kDisconnect, EFI_HANDLE, EFI_HANDLE, EFI_HANDLE>;
  // HandleProtocol and LocateProtocol are the working ways to reach an interface; OpenProtocol and
  // CloseProtocol are merely recorded.
  t->OpenProtocol = Unsupported<kOpenProtocol, EFI_HANDLE, CONST EFI_GUID *, VOID **, EFI_HANDLE,
                                EFI_HANDLE, UINT32>;
  t->CloseProtocol =
      Unsupported<kCloseProtocol, EFI_HANDLE, CONST EFI_GUID *, EFI_HANDLE, EFI_HANDLE>;
  t->OpenProtocolInformation = Unsupported<kOpenInfo, EFI_HANDLE, CONST EFI_GUID *,
                                           EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *>;
  t->ProtocolsPerHandle = Unsupported<kPerHandle, EFI_HANDLE, EFI_GUID ***, UINTN *>;
  t->LocateHandleBuffer = LocateHandleBuffer;
  t->LocateProtocol = LocateProtocol;
  t->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  t->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  t->CalculateCrc32 = Unsupported<kCrc32, VOID *, UINTN, UINT32 *>;
  t->CopyMem = CopyMemService;
  t->SetMem = SetMemService;
  t->CreateEventEx = CreateEventEx;
}

// GetVariable and ResetSystem act on the machine and the rest answer EFI_UNSUPPORTED. SetVariable
// is among those, so code under test cannot change a variable through this table.
void InstallRuntimeServiceThunks(EFI_RUNTIME_SERVICES *t) {
  t->GetTime = Unsupported<kGetTime, EFI_TIME *, EFI_TIME_CAPABILITIES *>;
  t->SetTime = Unsupported<kSetTime, EFI_TIME *>;
  t->GetWakeupTime = Unsupported<kGetWakeupTime, BOOLEAN *, BOOLEAN *, EFI_TIME *>;
  t->SetWakeupTime = Unsupported<kSetWakeupTime, BOOLEAN, EFI_TIME *>;
  t->SetVirtualAddressMap =
      Unsupported<kSetVirtualAddressMap, UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *>;
  t->ConvertPointer = Unsupported<kConvertPointer, UINTN, VOID **>;
  t->GetVariable = GetVariable;
  t->GetNextVariableName = Unsupported<kGetNextVariableName, UINTN *, CHAR16 *, EFI_GUID *>;
  t->SetVariable =
      Unsupported<kSetVariable, CONST CHAR16 *, CONST EFI_GUID *, UINT32, UINTN, VOID *>;
  t->GetNextHighMonotonicCount = Unsupported<kHighCount, UINT32 *>;
  t->ResetSystem = ResetSystem;
  t->UpdateCapsule = Unsupported<kUpdateCapsule, VOID **, UINTN, EFI_PHYSICAL_ADDRESS>;
  t->QueryCapsuleCapabilities =
      Unsupported<kQueryCapsule, VOID **, UINTN, UINT64 *, EFI_RESET_TYPE *>;
  t->QueryVariableInfo = Unsupported<kQueryVariableInfo, UINT32, UINT64 *, UINT64 *, UINT64 *>;
}

}  // namespace sim
