#pragma once

#include <QString>

#include <chrono>

namespace quillmarch {

// An exclusive lock on one file, held for as long as the object lives (for the recorder, the life of the
// process): two processes on one data folder would both upload the same recordings. The lock is the
// kernel's (flock), so it goes with the process however the process ends, and a file left behind by a
// crash never locks anyone out. It is not handed on to programs this process starts.
class DataFolderLock {
public:
    explicit DataFolderLock(QString path);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock &) = delete;
    DataFolderLock &operator=(const DataFolderLock &) = delete;

    // Takes the lock, trying again for up to `patience` while another process holds it (a restarted
    // recorder waits here for the one that started it to finish). Creates the file and its folder when
    // missing. True once it is held.
    bool acquire(std::chrono::milliseconds patience);

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace quillmarch
