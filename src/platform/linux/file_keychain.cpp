#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/folder_walk.hpp"
#include "base/unique_fd.hpp"
#include "platform/keychain.hpp"

namespace quil::platform {
namespace {

// Items hold short secrets; a larger file is not one of ours.
constexpr off_t k_max_item_size = 64 * 1024;

KeychainFailure failure(int err) {
    return {err, std::strerror(err)};
}
tl::unexpected<KeychainFailure> refused(int err) {
    return tl::unexpected(failure(err));
}

void escape_into(std::string& out, std::string_view part) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < part.size(); ++i) {
        const auto c = static_cast<unsigned char>(part[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(k_hex[c >> 4]);
            out.push_back(k_hex[c & 0x0F]);
        }
    }
}

class FileKeychain final : public Keychain {
  public:
    FileKeychain(std::string folder, const Accounts& accounts)
        : m_folder(std::move(folder)), m_accounts(accounts) {}

    KeychainResult<void> open() const override {
        auto fd = open_store(Create::No);
        // Root sees a store that was never made as an empty one.
        if (!fd && !(fd.error().status == ENOENT && m_accounts.running_as_admin())) {
            return tl::unexpected(fd.error());
        }
        return {};
    }

    KeychainResult<std::optional<LockedBuffer>> find(std::string_view service,
                                                     std::string_view account) const override {
        auto store = open_store(Create::No);
        if (!store) {
            // Root sees a store that was never made as an empty one.
            if (store.error().status == ENOENT && m_accounts.running_as_admin()) {
                return std::optional<LockedBuffer>();
            }
            return tl::unexpected(store.error());
        }
        const std::string name = keychain_item_name(service, account);
        // Same rule as every stored file: a pipe in an item's place is refused, not waited on.
        UniqueFd item(
            ::openat(store->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!item.ok()) {
            if (errno == ENOENT) return std::optional<LockedBuffer>();
            return refused(errno);
        }
        struct stat st {};
        if (::fstat(item.get(), &st) != 0) return refused(errno);
        if (!S_ISREG(st.st_mode)) return refused(EINVAL);
        if (st.st_size > k_max_item_size) return refused(EFBIG);
        LockedBuffer data(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::read(item.get(), data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return refused(errno);
            }
            if (n == 0) return refused(EIO);  // shrank while being read
            done += static_cast<std::size_t>(n);
        }
        return std::optional<LockedBuffer>(std::move(data));
    }

    KeychainResult<void> add(std::string_view service, std::string_view account,
                             std::span<const unsigned char> data) const override {
        return write_item(service, account, data, Exists::MustNot);
    }

    KeychainResult<void> update(std::string_view service, std::string_view account,
                                std::span<const unsigned char> data) const override {
        return write_item(service, account, data, Exists::Must);
    }

    KeychainResult<bool> remove(std::string_view service, std::string_view account) const override {
        auto store = open_store(Create::No);
        if (!store) {
            if (store.error().status == ENOENT && m_accounts.running_as_admin()) return false;
            return tl::unexpected(store.error());
        }
        const std::string name = keychain_item_name(service, account);
        if (::unlinkat(store->get(), name.c_str(), 0) != 0) {
            if (errno == ENOENT) return false;
            return refused(errno);
        }
        return true;
    }

  private:
    enum class Create { No, Yes };
    enum class Exists { Must, MustNot };

    KeychainResult<UniqueFd> open_store(Create create) const {
        const auto [parent_path, name] = split_path(m_folder);
        if (create == Create::Yes && !m_accounts.running_as_admin()) return refused(EACCES);
        // The protected folder is reached without following a link planted on the way.
        auto parent = open_folder_path(parent_path, m_accounts.running_as_admin());
        if (!parent) return refused(parent.error().os_error());
        if (create == Create::Yes && ::mkdirat(parent->get(), name.c_str(), 0700) != 0 &&
            errno != EEXIST) {
            return refused(errno);
        }
        UniqueFd fd(
            ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.ok()) return refused(errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return refused(errno);
        const uid_t me = m_accounts.effective_uid();
        // A store that someone else could have made or can change is not trusted.
        if ((st.st_uid != 0 && st.st_uid != me) || (st.st_mode & 077) != 0) return refused(EPERM);
        return fd;
    }

    KeychainResult<void> write_item(std::string_view service, std::string_view account,
                                    std::span<const unsigned char> data, Exists exists) const {
        auto store = open_store(exists == Exists::MustNot ? Create::Yes : Create::No);
        if (!store) return tl::unexpected(store.error());
        const std::string name = keychain_item_name(service, account);
        struct stat st {};
        const bool present = ::fstatat(store->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists == Exists::MustNot && present) return refused(EEXIST);
        if (exists == Exists::Must && !present) return refused(ENOENT);

        // Item names hold exactly one "+" (escaping turns every other into %2B), so a name with
        // two is never an item's, and writing one item cannot clobber another. Each writer has a
        // temporary name of its own, so concurrent writers never take each other's file.
        static std::atomic<std::uint64_t> counter{0};
        const std::string tmp = name + "+" + std::to_string(::getpid()) + "-" +
                                std::to_string(counter.fetch_add(1)) + "+tmp-write";
        UniqueFd file(::openat(store->get(), tmp.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.ok()) return refused(errno);
        auto steps = [&]() -> KeychainResult<void> {
            std::size_t done = 0;
            while (done < data.size()) {
                const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return refused(errno);
                }
                done += static_cast<std::size_t>(n);
            }
            if (::fsync(file.get()) != 0) return refused(errno);
            file.reset();
            if (::renameat(store->get(), tmp.c_str(), store->get(), name.c_str()) != 0) {
                return refused(errno);
            }
            // Make the rename durable too: the identity records the key by its item's account
            // right after this. The item is in place either way, so a failure here is no refusal.
            ::fsync(store->get());
            return {};
        };
        auto result = steps();
        if (!result) ::unlinkat(store->get(), tmp.c_str(), 0);
        return result;
    }

    std::string m_folder;
    const Accounts& m_accounts;
};

}  // namespace

std::string keychain_item_name(std::string_view service, std::string_view account) {
    std::string out;
    escape_into(out, service);
    out.push_back('+');
    escape_into(out, account);
    return out;
}

std::unique_ptr<Keychain> file_keychain(std::string folder, const Accounts& accounts) {
    return std::make_unique<FileKeychain>(std::move(folder), accounts);
}

}  // namespace quil::platform
