// SPDX-License-Identifier: MIT
// The pool of a table. A lane is a multi handle: it holds the kept
// connections and drives the transfers of one caller at a time, a single
// request as a batch of one. A caller takes a lane for its whole exchange
// and gives it back afterwards, so no lock is held while a transfer runs, and
// a thread that makes one request after the other gets the same lane, and
// with it the same kept-alive connections. A lane given back remembers the
// thread that used it, and that thread gets it again while it is free, so
// connections stay with the thread that keeps them busy instead of wandering
// between threads (libcurl does not let threads that run at the same time
// share connections). DNS answers and TLS sessions are shared between all
// the handles of a table through a curl share.
// Easy handles hold no descriptor; a lane keeps the ones it used last for
// its next requests.
#include <unistd.h>

#include <cerrno>

#include "curl_int.h"

namespace vantrel_curl {

curl_lane::~curl_lane() {
    for (curl_slot *s : spare) delete s;
    if (multi) curl_multi_cleanup(multi);
}

curl_transport::~curl_transport() {
    for (curl_lane *l : idle) delete l;
    // What was copied from the options, the proxy's user information with it.
    wipe(proxy);
    wipe(ca_file);
    wipe(ca_dir);
    if (share) curl_share_cleanup(share);
    if (parent_share) curl_share_cleanup(parent_share);
}

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *user) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<curl_transport *>(user)->share_locks[data].lock();
}

void share_unlock(CURL *, curl_lock_data data, void *user) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<curl_transport *>(user)->share_locks[data].unlock();
}

namespace {

// A new lane, or NULL; *no_fds tells a multi handle refused for want of a
// descriptor (its wake-up socket pair).
curl_lane *new_lane(curl_transport &t, bool *no_fds) noexcept {
    curl_lane *l = new (std::nothrow) curl_lane;
    if (!l) return nullptr;
    l->t = &t;
    l->pid = static_cast<long>(::getpid());
    errno = 0;
    l->multi = curl_multi_init();
    if (!l->multi) *no_fds = errno == EMFILE || errno == ENFILE;
    // The connections it keeps: as many as its transfers at once.
    if (!l->multi ||
        curl_multi_setopt(l->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kLaneConnections)) != CURLM_OK) {
        delete l;
        return nullptr;
    }
    try {
        l->spare.reserve(kLaneConnections);
    } catch (...) {
        delete l;
        return nullptr;
    }
    return l;
}

}  // namespace

// The lane this thread gave back last, when it is idle. Otherwise a new one
// while the table holds fewer than kMaxIdleLanes, so that a thread does not
// take the lane (and the connections) another thread keeps busy; past that,
// the lane given back most recently.
lane_lease::lane_lease(curl_transport &t) : t_(t) {
    std::thread::id me = std::this_thread::get_id();
    bool make = false;
    {
        std::lock_guard<std::mutex> lock(t_.pool_mu);
        std::vector<curl_lane *> &idle = t_.idle;
        // In a forked child: the lanes of the parent go (their sockets are
        // /dev/null by now, so nothing reaches the parent's connections),
        // and its share was put aside.
        if (!idle.empty() && inherited(idle.front())) {
            for (curl_lane *l : idle) delete l;
            t_.live -= idle.size();
            idle.clear();
        }
        if (!t_.share) t_.share = make_share(&t_);
        if (!t_.share) return;
        for (size_t i = idle.size(); i-- > 0;) {
            if (idle[i]->last_user == me) {
                l_ = idle[i];
                idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (!l_ && !idle.empty() && t_.live >= kMaxIdleLanes) {
            l_ = idle.back();
            idle.pop_back();
        }
        if (!l_) {
            make = true;
            t_.live++;
        }
    }
    if (make) {
        l_ = new_lane(t_, &no_fds_);
        if (!l_) {
            std::lock_guard<std::mutex> lock(t_.pool_mu);
            t_.live--;
        }
    }
}

lane_lease::~lane_lease() {
    if (!l_) return;
    l_->last_user = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(t_.pool_mu);
        if (t_.idle.size() < kMaxIdleLanes) {
            t_.idle.push_back(l_);
            return;
        }
        t_.live--;
    }
    delete l_;
}

curl_slot *lane_lease::take_slot() {
    if (!l_->spare.empty()) {
        curl_slot *s = l_->spare.back();
        l_->spare.pop_back();
        return s;
    }
    curl_slot *s = new (std::nothrow) curl_slot;
    if (!s) return nullptr;
    s->lane = l_;
    s->easy = curl_easy_init();
    if (!s->easy || curl_easy_setopt(s->easy, CURLOPT_SHARE, t_.share) != CURLE_OK) {
        delete s;
        return nullptr;
    }
    return s;
}

void lane_lease::put_slot(curl_slot *s) {
    if (!s) return;
    s->hdrs.clear();
    if (l_->spare.size() < kLaneConnections) {
        l_->spare.push_back(s);  // capacity reserved: never allocates
        return;
    }
    delete s;
}

}  // namespace vantrel_curl
