// Storage for many objects of one type, each in a slot of exactly its size:
// slots are carved from chunks of slotsPerChunk and reused through a free
// list, so an object costs no allocator header or size rounding. Chunks are
// kept once made, for the next objects.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vorl::http {

template <typename T, std::size_t slotsPerChunk = 64>
class SlotPool {
 public:
  SlotPool() = default;
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  // The objects still in it are the owner's to destroy first.
  ~SlotPool() = default;

  template <typename... Args>
  T* make(Args&&... args) {
    if (free_ == nullptr) addChunk();
    Slot* slot = free_;
    free_ = slot->next;
    return ::new (static_cast<void*>(slot->bytes)) T(std::forward<Args>(args)...);
  }

  void destroy(T* object) {
    object->~T();
    Slot* slot = std::launder(reinterpret_cast<Slot*>(object));
    slot->next = free_;
    free_ = slot;
  }

 private:
  union Slot {
    Slot* next;  // while free
    alignas(T) std::byte bytes[sizeof(T)];
  };

  void addChunk() {
    chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(slotsPerChunk));
    Slot* chunk = chunks_.back().get();
    for (std::size_t i = slotsPerChunk; i-- > 0;) {
      chunk[i].next = free_;
      free_ = &chunk[i];
    }
  }

  std::vector<std::unique_ptr<Slot[]>> chunks_;
  Slot* free_ = nullptr;
};

}  // namespace vorl::http
