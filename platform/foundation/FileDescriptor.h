/*
 * Holds one file descriptor and closes it on destruction, on reset or by an explicit close. Moving
 * passes the descriptor on and leaves the source at -1, which stands for none, so the source's
 * destructor closes nothing. After release the caller has to close it.
 */
#pragma once

#include <cerrno>
#include <unistd.h>

namespace Foyer {

// An owned file descriptor, closed when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_descriptor(other.release())
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_descriptor; }
    bool isValid() const { return m_descriptor >= 0; }
    int release()
    {
        int descriptor = m_descriptor;
        m_descriptor = -1;
        return descriptor;
    }
    void reset(int descriptor = -1)
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        m_descriptor = descriptor;
    }
    // Closes now and says whether close did: a deferred write error shows up here.
    bool close()
    {
        // Released first, so the destructor cannot close the same number again. After EINTR Linux
        // has already freed it.
        int descriptor = release();
        return descriptor < 0 || ::close(descriptor) == 0 || errno == EINTR;
    }

private:
    int m_descriptor { -1 };
};

}
