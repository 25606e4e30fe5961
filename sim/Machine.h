// The simulated machine: firmware tables implemented by the simulator
// (boot and runtime services, system table, HOB list), buses where device
// models attach, and a recorder of everything the driver does.
//
// A test builds a Machine, lays the records and devices it wants, then runs
// driver code with Run(); every hardware access of that code reaches this
// machine through the host side of the seam. One Machine exists at a time.
//
// The machine's memory lies at a fixed address below 4 GiB: the stack the
// driver runs on, the firmware's own objects (handles, events), pool and
// pages. Its allocators are deterministic, so two boots of one machine
// show the same addresses in every report and trace.
#pragma once

#include <Uefi.h>

#include <csetjmp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/host/HostBus.h"
#include "sim/Arena.h"
#include "sim/Devices.h"
#include "sim/Recorder.h"

namespace sim {

class HobList;

// Makes chosen calls fail: the n-th call (counted from 1 over the machine's
// life) of a boot service or protocol function returns `status` without
// doing anything.
class FaultInjector {
 public:
  void FailNth(const std::string &name, unsigned nth, EFI_STATUS status);
  void FailAlways(const std::string &name, EFI_STATUS status);
  void Clear() {
    rules_.clear();
    counts_.clear();
  }
  // Counts the call; true (and *status set) when it must fail.
  bool Check(const std::string &name, EFI_STATUS *status);
  unsigned Count(const std::string &name) const;

 private:
  struct Rule {
    unsigned nth;  // 0: every call
    EFI_STATUS status;
  };
  std::multimap<std::string, Rule> rules_;
  std::map<std::string, unsigned> counts_;
};

struct PoolBlock {
  EFI_MEMORY_TYPE type;
  size_t size;
  std::string allocator;  // "AllocatePool" or "SmmAllocatePool"
};

struct PageBlock {
  EFI_MEMORY_TYPE type;
  uint64_t pages;
};

struct RunResult {
  bool halted = false;    // ended in a dead loop
  EFI_STATUS status = 0;  // what the code returned, when it returned
  std::string halt_reason;
};

class Machine final : public host::HardwareBus {
 public:
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  static Machine *Current();

  // --- running driver code ---
  // Runs `body` on the machine's stack; a dead loop inside it ends the run
  // (halted) instead of hanging. Returns what body returned; an exception
  // body throws is thrown on by Run.
  template <class Body>
  RunResult Run(Body &&body) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
      return RunBody([&body]() -> EFI_STATUS {
        body();
        return EFI_SUCCESS;
      });
    } else {
      return RunBody([&body]() -> EFI_STATUS { return body(); });
    }
  }
  RunResult RunBody(const std::function<EFI_STATUS()> &body);
  // Called by the host seam when the processor makes no progress.
  // A literal: the jump out of the run skips destructors of temporaries.
  [[noreturn]] void Halt(const char *reason);
  bool halted() const { return halted_; }

  // --- firmware ---
  EFI_SYSTEM_TABLE *SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES *BootServices() { return &boot_services_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtime_services_; }
  EFI_HANDLE ImageHandle() const { return image_handle_; }
  void SetConsoleOutHandle(EFI_HANDLE handle) { system_table_.ConsoleOutHandle = handle; }
  HobList &Hobs() { return *hobs_; }

  // Protocol database, as the platform sees it.
  EFI_HANDLE NewHandle();
  EFI_HANDLE InstallProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);
  void *FindProtocol(const EFI_GUID &guid) const;  // first instance, or null
  // The protocol under which `interface` is installed, first in handle
  // order; false when it is installed nowhere.
  bool ProtocolOf(const void *interface, EFI_GUID *guid) const;
  bool HasProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const;

  // Events: signalling a group as the platform does (End of DXE).
  void SignalEventGroup(const EFI_GUID &group);
  EFI_TPL CurrentTpl() const { return current_tpl_; }
  size_t OpenEventCount() const { return events_.size(); }

  // Configuration table.
  void SetConfigurationTable(const EFI_GUID &guid, void *table);
  void *ConfigurationTable(const EFI_GUID &guid) const;

  // Variables for GetVariable.
  void SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                   std::vector<uint8_t> data);

  // Memory: tracked pool and pages.
  const std::map<void *, PoolBlock> &LivePool() const { return pool_; }
  const std::map<uint64_t, PageBlock> &LivePages() const { return pages_; }
  // A pool buffer, or null when the pool is exhausted.
  void *SimAllocatePool(const std::string &allocator, EFI_MEMORY_TYPE type, size_t size);
  EFI_STATUS SimFreePool(const std::string &allocator, void *buffer);
  // Memory outside pool and pages that the firmware's memory map lists: a
  // record the earlier boot phase or another driver left, in whole pages of
  // its own (sim/PageBytes.h; std::logic_error otherwise), where it stays
  // for the machine's life.
  // The map lists it with `attributes`: by default the cacheability RAM
  // has (uncached, write-combining, write-through, write-back).
  void AddFirmwareMemory(const void *start, size_t size, EFI_MEMORY_TYPE type,
                         uint64_t attributes = kRamAttributes);
  static constexpr uint64_t kRamAttributes =
      EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  // The memory map GetMemoryMap reports, sorted: the pages (the free ones as
  // conventional memory), the HOB list and the firmware memory above. Pool
  // is left out: its blocks share pages here with the gaps between them,
  // which are not the blocks' to read.
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() const;

  // Faults of the firmware itself noticed by the simulator (double free,
  // unknown pointer, TPL raised downwards, ...). Tests expect none.
  const std::vector<std::string> &FirmwareErrors() const { return firmware_errors_; }
  void FirmwareError(const std::string &what);

  // Keeps an object (a record, a protocol stand-in) alive as long as the
  // machine; returns it.
  template <class T, class... Args>
  T &Make(Args &&...args) {
    auto owned = std::make_shared<T>(std::forward<Args>(args)...);
    kept_.push_back(owned);
    return *owned;
  }

  FaultInjector &Faults() { return faults_; }
  Recorder &Trace() { return recorder_; }
  const Recorder &Trace() const { return recorder_; }

  // Records a call and applies fault injection; returns true when the
  // call must fail with *status.
  bool BeginCall(const std::string &name, EFI_STATUS *status);
  void RecordCall(const std::string &name, const std::string &detail, EFI_STATUS status);

  // --- buses ---
  template <class T, class... Args>
  T &AddIoDevice(Args &&...args) {
    auto owned = std::make_unique<T>(std::forward<Args>(args)...);
    T &ref = *owned;
    io_devices_.push_back(std::move(owned));
    return ref;
  }
  template <class T, class... Args>
  T &AddMmioDevice(Args &&...args) {
    auto owned = std::make_unique<T>(std::forward<Args>(args)...);
    T &ref = *owned;
    mmio_devices_.push_back(std::move(owned));
    return ref;
  }
  // Attaches a device owned elsewhere (it must outlive the machine's use).
  void AttachIo(IoDevice *device) { io_borrowed_.push_back(device); }
  void AttachMmio(MmioDevice *device) { mmio_borrowed_.push_back(device); }
  PciBus &Pci() { return pci_root_; }
  void SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }

  unsigned Breakpoints() const { return breakpoints_; }

  // host::HardwareBus
  uint32_t IoRead(uint16_t port, unsigned bits) override;
  void IoWrite(uint16_t port, unsigned bits, uint32_t value) override;
  uint32_t MmioRead(uint64_t address, unsigned bits) override;
  void MmioWrite(uint64_t address, unsigned bits, uint32_t value) override;
  uint64_t MsrRead(uint32_t index) override;
  void Breakpoint() override;
  void Pause() override;

  // Consecutive pauses with no hardware access that count as a dead loop.
  unsigned dead_loop_pause_limit = 100000;

  // --- implementation of the services (used by the table thunks) ---
  struct EventObject {
    uint32_t type;
    EFI_TPL notify_tpl;
    EFI_EVENT_NOTIFY notify;
    const void *context;
    bool has_group = false;
    EFI_GUID group{};
    bool signaled = false;
    uint64_t order = 0;
  };
  struct HandleObject {
    uint64_t order;
    std::vector<std::pair<EFI_GUID, void *>> protocols;
  };

  EFI_TPL DoRaiseTpl(EFI_TPL tpl);
  void DoRestoreTpl(EFI_TPL tpl);
  EFI_STATUS DoAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                             EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS DoFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS DoCreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                           const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS DoSignalEvent(EFI_EVENT event);
  EFI_STATUS DoCloseEvent(EFI_EVENT event);
  EFI_STATUS DoInstallProtocol(EFI_HANDLE *handle, const EFI_GUID *protocol,
                               EFI_INTERFACE_TYPE type, void *interface);
  EFI_STATUS DoUninstallProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS DoHandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  EFI_STATUS DoLocateProtocol(const EFI_GUID *protocol, void **interface);
  EFI_STATUS DoLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                  UINTN *count, EFI_HANDLE **buffer);
  EFI_STATUS DoInstallConfigurationTable(const EFI_GUID *guid, void *table);
  EFI_STATUS DoGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                           UINTN *size, void *data);
  EFI_STATUS DoGetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                            UINTN *descriptor_size, UINT32 *descriptor_version);

 private:
  void DispatchNotifications();
  void NoteAccess() { pauses_without_access_ = 0; }
  HandleObject *FindHandle(EFI_HANDLE handle) const;
  // Handles in creation order, which is the order firmware searches them.
  std::vector<std::pair<EFI_HANDLE, HandleObject *>> HandlesInOrder() const;
  // The entry for `guid` on a handle, or null when it has none.
  static std::pair<EFI_GUID, void *> *Entry(HandleObject &object, const EFI_GUID &guid);
  void RefreshConfigurationTable();
  IoDevice *IoDeviceFor(uint16_t port) const;
  MmioDevice *MmioDeviceFor(uint64_t address) const;
  void MapMemory();
  static void RunOnStack(void *machine);

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_HANDLE image_handle_ = nullptr;
  std::unique_ptr<HobList> hobs_;

  std::map<EFI_HANDLE, std::unique_ptr<HandleObject>> handles_;
  uint64_t next_order_ = 1;
  std::map<EFI_EVENT, std::unique_ptr<EventObject>> events_;
  std::vector<EFI_EVENT> pending_;
  EFI_TPL current_tpl_ = TPL_APPLICATION;
  std::vector<EFI_CONFIGURATION_TABLE> config_tables_;
  struct Variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  std::map<std::pair<std::u16string, std::string>, Variable> variables_;

  std::map<void *, PoolBlock> pool_;
  std::map<uint64_t, PageBlock> pages_;
  uint8_t *memory_ = nullptr;
  size_t memory_size_ = 0;
  uint8_t *stack_ = nullptr;
  size_t stack_size_ = 0;
  Arena objects_;
  Arena pool_arena_;
  struct FirmwareMemory {
    uint64_t start, size;
    EFI_MEMORY_TYPE type;
    uint64_t attributes;
  };
  std::vector<FirmwareMemory> firmware_memory_;
  uint8_t *page_region_ = nullptr;
  size_t page_region_size_ = 0;

  std::vector<std::shared_ptr<void>> kept_;
  std::vector<std::string> firmware_errors_;
  FaultInjector faults_;
  Recorder recorder_;

  std::vector<std::unique_ptr<IoDevice>> io_devices_;
  std::vector<std::unique_ptr<MmioDevice>> mmio_devices_;
  std::vector<IoDevice *> io_borrowed_;
  std::vector<MmioDevice *> mmio_borrowed_;
  PciBus pci_root_;
  std::map<uint32_t, uint64_t> msrs_;
  uint32_t config_address_ = 0;  // the 0xCF8 latch
  unsigned breakpoints_ = 0;
  unsigned pauses_without_access_ = 0;

  bool running_ = false;
  bool halted_ = false;
  std::string halt_reason_;
  std::jmp_buf halt_jump_;
  // The run in progress on the machine's stack.
  const std::function<EFI_STATUS()> *run_body_ = nullptr;
  RunResult *run_result_ = nullptr;
  std::exception_ptr run_error_;
  const void *caller_stack_bottom_ = nullptr;
  size_t caller_stack_size_ = 0;
};

}  // namespace sim
