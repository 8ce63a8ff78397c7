#pragma once

#include <QSemaphore>
#include <QThreadPool>

#include <memory>
#include <utility>

namespace quillmarch::testing {

// Every thread of a pool kept busy until released: work queued meanwhile waits, so a coroutine that awaits
// it is certain to be suspended there, however quickly the machine would have run it.
class PoolHold {
public:
    explicit PoolHold(QThreadPool &pool)
        : m_semaphores(std::make_shared<Semaphores>()) {
        m_held = pool.maxThreadCount();
        for (int thread = 0; thread < m_held; ++thread) {
            // The semaphores are shared with the jobs: a job may still be waking from its wait when the
            // hold is gone.
            pool.start([semaphores = m_semaphores] {
                semaphores->taken.release();
                semaphores->released.acquire();
            });
        }
        // Every thread is taken before the test goes on, so nothing queued after this runs early.
        m_semaphores->taken.acquire(m_held);
    }

    ~PoolHold() { release(); }

    PoolHold(const PoolHold &) = delete;
    PoolHold &operator=(const PoolHold &) = delete;

    void release() { m_semaphores->released.release(std::exchange(m_held, 0)); }

private:
    struct Semaphores {
        QSemaphore taken;
        QSemaphore released;
    };
    std::shared_ptr<Semaphores> m_semaphores;
    int m_held = 0;
};

} // namespace quillmarch::testing
