/*
 * Decides which connecting processes the privileged helper serves, and ends the helper once it is
 * idle. Admission compares signing dictionaries from signingReader_: the helper's own and the
 * peer's must share a non-empty team identifier, and the peer's identifier must equal the host
 * bundle identifier. An admitted connection gets a power service bound to its pid and uid and
 * raises the active count, and its invalidation lowers the count again. The last connection to
 * leave schedules a delayed check that exits the process only if the count is still zero.
 */
#include "VeltoPrivilegedListenerDelegate.hpp"

#include <unistd.h>

#include "VeltoSpikeCore/CodeSigning.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace velto {
namespace {

// A string entry of a signing dictionary; absent when missing or not a string.
std::optional<std::string> stringEntry(const Json& dictionary, std::string_view key) {
    const auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// The helper's own signing dictionary. The file a process runs cannot change while it runs, so a
// valid answer is kept for the life of the process; an absent one is asked again next time.
std::optional<Json> ownSigningInformation() {
    static std::mutex lock;
    static std::optional<Json> kept;
    const std::lock_guard guard(lock);
    if (!kept) {
        kept = CodeSigning::signingInformationForProcess(::getpid(), platform::trustDirectory());
    }
    return kept;
}

}  // namespace

VeltoPrivilegedListenerDelegate::VeltoPrivilegedListenerDelegate(
    VeltoPrivilegedServiceConfiguration configuration, MainQueueScheduler scheduler)
    : VeltoPrivilegedListenerDelegate(
          std::move(configuration),
          [](std::optional<pid_t> pid) {
              // A given pid reads that process's dictionary, and no pid means the helper itself,
              // answered from the cache. _exit ends the process without running atexit handlers or
              // static destructors.
              return pid ? CodeSigning::signingInformationForProcess(*pid, platform::trustDirectory())
                         : ownSigningInformation();
          },
          std::move(scheduler), [](int status) { ::_exit(status); }) {}

VeltoPrivilegedListenerDelegate::VeltoPrivilegedListenerDelegate(
    VeltoPrivilegedServiceConfiguration configuration, SigningInformationReader signingReader,
    MainQueueScheduler scheduler, ProcessExit exitProcess)
    : configuration(std::move(configuration)),
      signingReader_(std::move(signingReader)),
      scheduler_(std::move(scheduler)),
      exitProcess_(std::move(exitProcess)) {}

std::optional<Json> VeltoPrivilegedListenerDelegate::signingInformation(
    std::optional<pid_t> processIdentifier) const {
    auto information = signingReader_(processIdentifier);
    // A reader that returns a value that is not an object is treated the same as one that returned
    // nothing.
    if (!information || !information->is_object()) {
        return std::nullopt;
    }
    return information;
}

bool VeltoPrivilegedListenerDelegate::shouldAcceptNewConnection(HelperConnection& connection) {
    const pid_t peer = connection.processIdentifier();
    const auto own = signingInformation(std::nullopt);
    if (!own) {
        return false;
    }
    const auto peerInformation = signingInformation(peer);
    if (!peerInformation) {
        return false;
    }
    // The process whose executable was read must still be the one that connected: while the
    // pinned process lives, its process identifier cannot have been given to another.
    if (!connection.isPeerAlive()) {
        return false;
    }
    const auto ownTeam = stringEntry(*own, CodeSigning::teamIdentifierKey);
    if (!ownTeam) {
        return false;
    }
    const auto peerTeam = stringEntry(*peerInformation, CodeSigning::teamIdentifierKey);
    if (!peerTeam) {
        return false;
    }
    // An unsigned or ad-hoc-signed helper admits nobody.
    if (ownTeam->empty() || *ownTeam != *peerTeam) {
        return false;
    }
    const auto peerIdentifier = stringEntry(*peerInformation, CodeSigning::identifierKey);
    if (!peerIdentifier || *peerIdentifier != configuration.hostBundleIdentifier) {
        return false;
    }

    // The service takes the pid and uid of the connection that passed admission, so its requests
    // are handled on behalf of that peer.
    connection.setExportedObject(std::make_shared<const VeltoPrivilegedPowerService>(
        static_cast<std::int32_t>(connection.processIdentifier()),
        static_cast<std::uint32_t>(connection.effectiveUserIdentifier())));
    {
        // The count is raised before the handler is set and the connection resumed, so every later
        // invalidation has an increment to undo.
        const std::lock_guard guard(connectionLock_);
        ++activeConnectionCount_;
    }
    // The handler holds only a weak reference, so a connection that outlives the delegate does
    // nothing when it closes.
    connection.setInvalidationHandler([weak = weak_from_this()] {
        if (const auto delegate = weak.lock()) {
            delegate->connectionDidInvalidate();
        }
    });
    connection.resume();
    return true;
}

void VeltoPrivilegedListenerDelegate::connectionDidInvalidate() {
    std::int64_t remaining = 0;
    {
        const std::lock_guard guard(connectionLock_);
        remaining = activeConnectionCount_ - 1;
        // The count is clamped at zero so an unmatched invalidation cannot drive it negative.
        // remaining keeps the unclamped value, so that case also schedules the exit check.
        activeConnectionCount_ = std::max<std::int64_t>(remaining, 0);
    }
    if (remaining > 0) {
        return;
    }
    // The exit is not immediate: after idleExitDelay the task reads the count again. Example: the
    // count drops from 1 to 0, a new peer is admitted before the delay ends, the task sees 1 and
    // the process stays.
    scheduler_(idleExitDelay, [weak = weak_from_this()] {
        const auto delegate = weak.lock();
        if (!delegate) {
            return;
        }
        std::int64_t count = 0;
        {
            const std::lock_guard guard(delegate->connectionLock_);
            count = delegate->activeConnectionCount_;
        }
        if (count == 0) {
            delegate->exitProcess_(0);
        }
    });
}

std::int64_t VeltoPrivilegedListenerDelegate::activeConnectionCount() const {
    const std::lock_guard guard(connectionLock_);
    return activeConnectionCount_;
}

}  // namespace velto
