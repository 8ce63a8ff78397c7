#pragma once

#include <unistd.h>

#include <utility>

namespace quillmarch {

// Owns one file descriptor and closes it on scope exit, so no early return or throw leaks it.
class UniqueDescriptor {
public:
    explicit UniqueDescriptor(int fd = -1)
        : m_fd(fd) {}
    UniqueDescriptor(const UniqueDescriptor &) = delete;
    UniqueDescriptor &operator=(const UniqueDescriptor &) = delete;
    ~UniqueDescriptor() { close(); }

    int get() const { return m_fd; }
    // Closes now and reports the outcome: some file systems report a write that failed only here.
    int close() {
        const int fd = std::exchange(m_fd, -1);
        return fd < 0 ? 0 : ::close(fd);
    }

private:
    int m_fd;
};

} // namespace quillmarch
