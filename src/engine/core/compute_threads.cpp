#include "engine/core/compute_threads.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

namespace quil::engine {

namespace {

// The stretch over which the machine's CPU time is read: long enough for the kernel's 10 ms
// ticks to say something, short enough that the threads come back a moment after a load ends.
constexpr auto k_stretch = std::chrono::milliseconds(200);
// An engine that computed this recently still counts for the even share: the gap between two
// decodes of one generation, or two runs of one pool, is far shorter.
constexpr auto k_still_active = std::chrono::milliseconds(50);
// Users not seen for this long are forgotten.
constexpr auto k_forget = std::chrono::seconds(10);
// How long a computation waits for a core that the node's own computations hold before it
// runs on its one thread anyway (a run of another model can take seconds).
constexpr auto k_longest_wait = std::chrono::milliseconds(250);
// A reading off by a kernel tick still counts a whole free core as free.
constexpr double k_tick_slack = 0.05;

double seconds(Clock::Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

ComputeLease::ComputeLease(ComputeLease&& o) noexcept
    : m_owner(std::exchange(o.m_owner, nullptr)),
      m_user(o.m_user),
      m_threads(o.m_threads),
      m_spin(o.m_spin),
      m_keep_spinning(o.m_keep_spinning),
      m_spin_at_most(o.m_spin_at_most),
      m_since(o.m_since) {}

ComputeLease& ComputeLease::operator=(ComputeLease&& o) noexcept {
    if (this != &o) {
        end();
        m_owner = std::exchange(o.m_owner, nullptr);
        m_user = o.m_user;
        m_threads = o.m_threads;
        m_spin = o.m_spin;
        m_keep_spinning = o.m_keep_spinning;
        m_spin_at_most = o.m_spin_at_most;
        m_since = o.m_since;
    }
    return *this;
}

void ComputeLease::use(int threads) {
    threads = std::clamp(threads, 1, m_threads);
    if (threads == m_threads) return;
    if (m_owner != nullptr) m_owner->use_changed(*this, threads);
    m_threads = threads;
    if (threads == 1) m_spin = false;
}

void ComputeLease::keep_spinning(std::optional<Clock::Duration> at_most) {
    m_keep_spinning = true;
    m_spin_at_most = at_most;
}

void ComputeLease::end() {
    if (m_owner != nullptr) {
        m_owner->release(*this);
        m_owner = nullptr;
    }
}

std::uint64_t ComputeThreadsUse::total() const {
    std::uint64_t sum = 0;
    for (const auto n : leases) sum += n;
    return sum;
}

double ComputeThreadsUse::mean_threads() const {
    const std::uint64_t n = total();
    if (n == 0) return 0;
    double sum = 0;
    for (std::size_t i = 1; i < leases.size(); ++i) sum += static_cast<double>(i * leases[i]);
    return sum / static_cast<double>(n);
}

ComputeThreads::ComputeThreads(std::unique_ptr<platform::GuardSensors> sensors, const Clock& clock,
                               unsigned cores)
    : m_sensors(std::move(sensors)), m_clock(clock), m_cores(std::max(cores, 1U)) {}

std::uint64_t ComputeThreads::new_user() {
    const std::lock_guard lock(m_mutex);
    return m_next_user++;
}

void ComputeThreads::settle_leased(Clock::SteadyTime now) {
    if (now > m_leased_at) {
        m_leased_s += m_leased * seconds(now - m_leased_at);
        // Spinning workers burn the node's CPU time as its computations do; they count up to
        // when they stop.
        for (auto it = m_spinning.begin(); it != m_spinning.end();) {
            const auto end = it->second.until ? std::min(*it->second.until, now) : now;
            if (end > m_leased_at) m_leased_s += it->second.threads * seconds(end - m_leased_at);
            it = it->second.until && *it->second.until <= now ? m_spinning.erase(it) : std::next(it);
        }
    }
    m_leased_at = std::max(m_leased_at, now);
}

std::optional<ComputeThreads::Mark> ComputeThreads::read_mark(Clock::SteadyTime now) {
    const auto times = m_sensors->cpu_times();
    const auto own = m_sensors->own_cpu_seconds();
    if (!times || !own || !std::isfinite(times->total_s) || !std::isfinite(times->idle_s) ||
        !std::isfinite(*own))
        return std::nullopt;
    return Mark{now, times->total_s, times->idle_s, *own, m_leased_s};
}

ComputeThreads::Room ComputeThreads::room(Clock::SteadyTime now, std::uint64_t user) {
    if (!m_mark) {
        m_mark = read_mark(now);
    } else if (now - m_mark->at >= k_stretch) {
        const auto mark = read_mark(now);
        if (!mark) {
            m_others.reset();
            m_unleased = 0;
        } else {
            const double d_total = mark->total_s - m_mark->total_s;
            if (d_total > 0) {
                // The machine's time is in core-seconds; its wall time is that over the cores.
                const double wall = d_total / m_cores;
                const double busy = std::max(d_total - std::max(mark->idle_s - m_mark->idle_s, 0.0), 0.0);
                const double own = std::max(mark->own_s - m_mark->own_s, 0.0);
                const double leased = std::max(mark->leased_s - m_mark->leased_s, 0.0);
                m_others = std::clamp((busy - own) / wall, 0.0, static_cast<double>(m_cores));
                m_unleased = std::clamp((own - leased) / wall, 0.0, static_cast<double>(m_cores));
            }
        }
        m_mark = mark;
    }
    int spinning = 0;
    int spinning_for_others = 0;
    for (const auto& [holder, s] : m_spinning) {
        spinning += s.threads;
        if (holder != user) spinning_for_others += s.threads;
    }
    std::optional<double> others = m_others;
    if (const auto runnable = m_sensors->runnable_threads()) {
        // The asking thread, the threads of the node's running computations and its spinning
        // workers are among them.
        const double queued =
            std::max(static_cast<double>(*runnable) - 1.0 - m_leased - spinning, 0.0);
        others = std::max(others.value_or(0.0), queued);
    }
    Room out;
    if (!others) return out;
    out.known = true;
    const double left = std::max(static_cast<double>(m_cores) - *others - m_unleased, 0.0);
    // The asking engine's own spinning workers are the ones it is about to use.
    out.free = std::max(left - m_leased - spinning_for_others, 0.0);
    std::size_t active = 1;
    for (auto it = m_last_end.begin(); it != m_last_end.end();) {
        if (now - it->second > k_forget && !m_holding.contains(it->first)) {
            it = m_last_end.erase(it);
            continue;
        }
        if (it->first != user && (m_holding.contains(it->first) || now - it->second <= k_still_active))
            ++active;
        ++it;
    }
    for (const auto& [holder, threads] : m_holding) {
        if (holder != user && !m_last_end.contains(holder)) ++active;
    }
    out.for_each = left / static_cast<double>(active);
    return out;
}

std::optional<int> ComputeThreads::grant_locked(Clock::SteadyTime now, std::uint64_t user,
                                                int limit, bool may_wait) {
    settle_leased(now);
    if (limit <= 1) return 1;
    const Room r = room(now, user);
    if (!r.known) return 1;
    // Only the node's own computations are waited for: other programs may keep the cores for
    // as long as they like, and this thread is there anyway.
    const bool own_hold = r.free < 1.0 - k_tick_slack && m_leased > 0 &&
                          r.free + m_leased >= 1.0 - k_tick_slack;
    if (own_hold && may_wait) {
        // A waiting engine counts for the even share, so that the next grant leaves it room.
        m_last_end[user] = now;
        return std::nullopt;
    }
    const double usable = std::floor(std::min(r.free, r.for_each) + k_tick_slack);
    return static_cast<int>(std::clamp(usable, 1.0, static_cast<double>(limit)));
}

ComputeLease ComputeThreads::lease_locked(Clock::SteadyTime now, std::uint64_t user, int limit,
                                          int threads) {
    ComputeLease lease;
    lease.m_owner = this;
    lease.m_user = user;
    lease.m_threads = threads;
    lease.m_spin = limit > 1 && threads == limit;
    lease.m_since = now;
    m_leased += threads;
    m_holding[user] += threads;
    m_spinning.erase(user);
    ++m_use.leases[static_cast<std::size_t>(std::min(threads, 16))];
    return lease;
}

ComputeLease ComputeThreads::acquire(std::uint64_t user, int limit) {
    limit = std::max(limit, 1);
    std::unique_lock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + k_longest_wait;
    while (true) {
        const auto now = m_clock.steady_now();
        const bool may_wait = std::chrono::steady_clock::now() < deadline;
        if (const auto threads = grant_locked(now, user, limit, may_wait))
            return lease_locked(now, user, limit, *threads);
        m_released.wait_until(lock, deadline);
    }
}

std::optional<ComputeLease> ComputeThreads::try_acquire(std::uint64_t user, int limit) {
    limit = std::max(limit, 1);
    const std::lock_guard lock(m_mutex);
    const auto now = m_clock.steady_now();
    const auto threads = grant_locked(now, user, limit, true);
    if (!threads) return std::nullopt;
    return lease_locked(now, user, limit, *threads);
}

void ComputeThreads::release(ComputeLease& lease) {
    {
        const std::lock_guard lock(m_mutex);
        const auto now = m_clock.steady_now();
        settle_leased(now);
        m_leased = std::max(m_leased - lease.m_threads, 0);
        if (auto it = m_holding.find(lease.m_user); it != m_holding.end()) {
            it->second -= lease.m_threads;
            if (it->second <= 0) m_holding.erase(it);
        }
        m_last_end[lease.m_user] = now;
        if (lease.m_keep_spinning && lease.m_threads > 1) {
            Spinning& s = m_spinning[lease.m_user];
            s.threads = std::max(s.threads, lease.m_threads - 1);
            s.until = lease.m_spin_at_most ? std::optional(now + *lease.m_spin_at_most) : std::nullopt;
        }
    }
    m_released.notify_all();
}

void ComputeThreads::rested(std::uint64_t user) {
    {
        const std::lock_guard lock(m_mutex);
        settle_leased(m_clock.steady_now());
        if (m_spinning.erase(user) == 0) return;
    }
    m_released.notify_all();
}

void ComputeThreads::use_changed(ComputeLease& lease, int threads) {
    {
        const std::lock_guard lock(m_mutex);
        settle_leased(m_clock.steady_now());
        const int less = lease.m_threads - threads;
        m_leased = std::max(m_leased - less, 0);
        if (auto it = m_holding.find(lease.m_user); it != m_holding.end()) it->second -= less;
        auto& counts = m_use.leases;
        --counts[static_cast<std::size_t>(std::min(lease.m_threads, 16))];
        ++counts[static_cast<std::size_t>(std::min(threads, 16))];
    }
    m_released.notify_all();
}

ComputeThreadsUse ComputeThreads::use() const {
    const std::lock_guard lock(m_mutex);
    return m_use;
}

int ComputeThreads::leased_now() const {
    const std::lock_guard lock(m_mutex);
    return m_leased;
}

int ComputeThreads::spinning_now() const {
    const std::lock_guard lock(m_mutex);
    const auto now = m_clock.steady_now();
    int n = 0;
    for (const auto& [user, s] : m_spinning)
        if (!s.until || *s.until > now) n += s.threads;
    return n;
}

ComputeThreads& process_compute_threads() {
    static ComputeThreads* threads =
        new ComputeThreads(platform::make_linux_guard_sensors(), system_clock(),
                           std::max(std::thread::hardware_concurrency(), 1U));  // kept until the end
    return *threads;
}

}  // namespace quil::engine
