#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace permanent_detail {

/// Owning, 32-byte aligned scratch array for the kernels' row products; freed on every path.
/// The elements are left uninitialised: every kernel writes a buffer before reading it.
template <typename T>
class aligned_buffer {
   public:
    static constexpr std::size_t alignment = 32;

    /// Throws std::runtime_error "MemAlign Error" when the memory cannot be obtained.
    explicit aligned_buffer(std::size_t count) : _count(count) {
        if (count > (static_cast<std::size_t>(-1) - alignment) / sizeof(T)) {
            throw std::runtime_error("MemAlign Error");
        }
        // aligned_alloc wants a size that is a multiple of the alignment.
        std::size_t bytes = (count * sizeof(T) + alignment - 1) / alignment * alignment;
        if (bytes == 0) {
            bytes = alignment;
        }
        _data = static_cast<T*>(std::aligned_alloc(alignment, bytes));
        if (_data == nullptr) {
            throw std::runtime_error("MemAlign Error");
        }
    }
    ~aligned_buffer() { std::free(_data); }
    aligned_buffer(const aligned_buffer&) = delete;
    aligned_buffer& operator=(const aligned_buffer&) = delete;

    T* data() noexcept { return _data; }
    const T* data() const noexcept { return _data; }
    std::size_t size() const noexcept { return _count; }
    T& operator[](std::size_t i) noexcept { return _data[i]; }
    const T& operator[](std::size_t i) const noexcept { return _data[i]; }

   private:
    T* _data = nullptr;
    std::size_t _count;
};

}  // namespace permanent_detail
