// Buffers handed to the host: the collected bytes followed by one zero byte,
// from the library's own heap, returned through CURL_FreeBuffer.
#pragma once

#include <cstddef>
#include <string>

namespace dravok {

// A new buffer of text.size() + 1 bytes, or null (traced) when it cannot be
// had or its length does not fit the host's 32-bit length.
char* MakeResultBuffer(const std::string& text);

// A body collected straight into the buffer the host receives: nothing is
// copied at the end, the block never grows past its largest length (and
// the zero byte), and its peak is the body plus one growth step.
class ResultBlock {
  public:
    // The most that Reserve commits ahead of the bytes: an announced length
    // is the server's word, and a hostile one must not take the memory (a
    // 32-bit Windows process has 2 GB of address space).
    static constexpr std::size_t kMaxReserveBytes = std::size_t{16} << 20;

    explicit ResultBlock(std::size_t maxBytes) : max_(maxBytes) {}
    ~ResultBlock();
    ResultBlock(const ResultBlock&) = delete;
    ResultBlock& operator=(const ResultBlock&) = delete;

    // Room for bytes in one step, at most kMaxReserveBytes and never past
    // the largest length; a reservation that cannot be had is no failure.
    void Reserve(std::size_t bytes);
    // Appends n bytes; false (nothing appended) when they would take the
    // block past its largest length or memory ran out.
    bool Append(const char* data, std::size_t n);

    std::size_t Size() const { return size_; }
    // The bytes so far, zero-terminated ("" before the first).
    const char* Text() const { return block_ != nullptr ? block_ : ""; }

    // Hands the block over as a result buffer (Size() bytes and the zero),
    // to be freed with CURL_FreeBuffer; null (traced) when not even the
    // zero byte could be had. The block is empty afterwards.
    char* Release();

  private:
    // Capacity for at least needed bytes, the zero included.
    bool Grow(std::size_t needed);

    char* block_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // bytes allocated, the zero's included
    std::size_t max_;
};

}  // namespace dravok
