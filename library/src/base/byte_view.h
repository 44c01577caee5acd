// Bytes owned elsewhere, read in place: a payload as it lies in the bytes
// received from a chain, handed to its board's store without a copy.
#pragma once

#include <cstddef>
#include <vector>

class byte_view {
  public:
    byte_view() = default;
    byte_view(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    // Implicit: a vector of bytes can be passed wherever a view is taken.
    // The vector must outlive the view.
    byte_view(const std::vector<unsigned char>& bytes)  // NOLINT(google-explicit-constructor)
        : data_(bytes.data()), size_(bytes.size()) {}

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const unsigned char* begin() const { return data_; }
    const unsigned char* end() const { return data_ + size_; }
    unsigned char operator[](std::size_t index) const { return data_[index]; }

  private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};
