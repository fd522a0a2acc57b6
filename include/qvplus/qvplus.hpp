// SPDX-License-Identifier: MIT
/**
 * @file
 * qvplus.hpp - a header-only C++17 interface over the C ABI of qvplus.h.
 *
 * qvplus::client owns one handle (move-only) and has every operation as a
 * method. A failed call throws qvplus::error with the code, the message, the
 * HTTP status and the transport failure class of that call. An operation
 * returns a qvplus::result: a view of the handle's result slot, with the JSON
 * text and typed reads by JSON Pointer (the readers of qvplus.h), valid until
 * the next call on the client.
 *
 * The header installs no callback of its own into the library (a transport
 * table is passed through as it is), so no exception of it can cross into C.
 *
 * @code
 * qvplus::client c;
 * c.use_fake_http();
 * qvplus::result files = c.detail_files("tt0133093", c.user_id().data());
 * for (std::size_t i = 0; i < files.count("/files"); i++) ...
 * @endcode
 */
#ifndef QVPLUS_HPP
#define QVPLUS_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qvplus.h"

/** The C++ interface of the client library. */
namespace qvplus {

/** A failed call: its qvplus_err code, message, HTTP status and transport failure class. */
class error : public std::runtime_error {
public:
    /** An error with the given parts; `message` is what what() returns. */
    error(int code, const std::string &message, int http_status, int transport_error)
        : std::runtime_error(message), code_(code), http_status_(http_status), transport_error_(transport_error) {}
    /** The qvplus_err code of the call (never QVPLUS_OK). */
    int code() const noexcept { return code_; }
    /** The HTTP status of the handle after the call, as qvplus_last_http_status(); 0 when none. */
    int http_status() const noexcept { return http_status_; }
    /** The transport failure class, as qvplus_last_transport_error(); 0 after an HTTP answer. */
    int transport_error() const noexcept { return transport_error_; }

private:
    int code_;
    int http_status_;
    int transport_error_;
};

/**
 * A view of the handle's current result, valid until the next call on the
 * client it came from. Reads never throw and never change the result.
 */
class result {
public:
    /** The result as JSON text; empty when the slot is empty. */
    std::string_view json() const noexcept { return qvplus_result_json(h_); }
    /** The JSON type at `pointer`: one of the QVPLUS_JSON_ values of qvplus.h. */
    int type(const char *pointer) const noexcept { return qvplus_result_type(h_, pointer); }
    /** True when there is a value (null included) at `pointer`. */
    bool has(const char *pointer) const noexcept { return type(pointer) != QVPLUS_JSON_ABSENT; }
    /** Elements of the array or members of the object at `pointer`; 0 for anything else. */
    std::size_t count(const char *pointer) const noexcept { return qvplus_result_count(h_, pointer); }

    /**
     * The value at `pointer` as `T` (std::string_view, std::int64_t, double or
     * bool); empty unless the value has that type (an integer must be a whole
     * number inside the std::int64_t range).
     */
    template <class T>
    std::optional<T> get(const char *pointer) const noexcept {
        static_assert(is_readable<T>(), "get<T>: T is std::string_view, std::int64_t, double or bool");
        if constexpr (std::is_same_v<T, std::string_view>) {
            const char *s = qvplus_result_string(h_, pointer);
            if (!s) return std::nullopt;
            return std::string_view(s);
        } else if constexpr (std::is_same_v<T, bool>) {
            const int b = qvplus_result_bool(h_, pointer, -1);
            if (b < 0) return std::nullopt;
            return b == 1;
        } else if constexpr (std::is_same_v<T, double>) {
            if (type(pointer) != QVPLUS_JSON_NUMBER) return std::nullopt;
            return qvplus_result_real(h_, pointer, 0.0);
        } else {
            // Two fallbacks tell "not an integer" from an integer equal to either.
            const std::int64_t a = qvplus_result_int(h_, pointer, 0);
            if (a == 0 && qvplus_result_int(h_, pointer, 1) == 1) return std::nullopt;
            return a;
        }
    }
    /** The value at `pointer` as `T`, or `fallback` when get<T>() would be empty. */
    template <class T>
    T get(const char *pointer, T fallback) const noexcept {
        std::optional<T> v = get<T>(pointer);
        return v ? *v : fallback;
    }

private:
    friend class client;
    explicit result(qvplus_handle *h) noexcept : h_(h) {}
    template <class T>
    static constexpr bool is_readable() {
        return std::is_same_v<T, std::string_view> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
               std::is_same_v<T, bool>;
    }
    qvplus_handle *h_;
};

/**
 * One client of the service: owns a handle, destroyed (its secrets wiped)
 * with the client. Move-only; a moved-from client holds no handle, and any
 * call on it throws qvplus::error with QVPLUS_ERR_INVALID_ARG. A client is
 * used by one thread at a time, except cancel().
 */
class client {
public:
    /** A new handle with default settings and no transport; throws std::bad_alloc when out of memory. */
    client() : h_(qvplus_create()) {
        if (!h_) throw std::bad_alloc();
    }
    ~client() { qvplus_destroy(h_); }
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    /** Takes the handle of `other`, which is left without one. */
    client(client &&other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    /** Destroys this client's handle and takes the handle of `other`. */
    client &operator=(client &&other) noexcept {
        if (this != &other) {
            qvplus_destroy(h_);
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }

    /** The handle, for the functions of qvplus.h; the client keeps owning it. */
    qvplus_handle *handle() const noexcept { return h_; }
    /** The current result, as left by the last operation. */
    result current() const noexcept { return result(h_); }
    /** The error text of the last call ("" when it succeeded). */
    std::string_view last_error() const noexcept { return qvplus_last_error(h_); }
    /** User id of the signed-in user; "" when not signed in. */
    std::string_view user_id() const noexcept { return qvplus_session_user_id(h_); }
    /** 1 when the current authentication mode has its secret, as qvplus_is_authenticated(). */
    bool is_authenticated() const noexcept { return qvplus_is_authenticated(h_) == 1; }
    /** Asks the operation in progress to stop; any thread may call it (qvplus_cancel). */
    void cancel() noexcept { qvplus_cancel(h_); }

    /** @name Configuration (the setters of qvplus.h) */
    ///@{
    /** qvplus_set_base_url() */
    void set_base_url(const char *url) { check(qvplus_set_base_url(h_, url)); }
    /** qvplus_set_auth_url() */
    void set_auth_url(const char *url) { check(qvplus_set_auth_url(h_, url)); }
    /** qvplus_set_gcp_url() */
    void set_gcp_url(const char *url) { check(qvplus_set_gcp_url(h_, url)); }
    /** qvplus_set_mfunc_url() */
    void set_mfunc_url(const char *url) { check(qvplus_set_mfunc_url(h_, url)); }
    /** qvplus_set_qvimdb_url() */
    void set_qvimdb_url(const char *url) { check(qvplus_set_qvimdb_url(h_, url)); }
    /** qvplus_set_auth_mode() */
    void set_auth_mode(int mode) { check(qvplus_set_auth_mode(h_, mode)); }
    /** qvplus_set_token() */
    void set_token(const char *jwt) { check(qvplus_set_token(h_, jwt)); }
    /** qvplus_set_password() */
    void set_password(const char *password) { check(qvplus_set_password(h_, password)); }
    /** qvplus_set_profile() */
    void set_profile(int profile_id) { check(qvplus_set_profile(h_, profile_id)); }
    /** qvplus_set_timeout_ms() */
    void set_timeout_ms(int timeout_ms) { check(qvplus_set_timeout_ms(h_, timeout_ms)); }
    /** qvplus_set_http_backend(): the table must outlive its use. */
    void set_http_backend(const vantrel_http *backend) { check(qvplus_set_http_backend(h_, backend)); }
    /** qvplus_set_image_widths() */
    void set_image_widths(int card_w, int detail_w, int backdrop_w) {
        check(qvplus_set_image_widths(h_, card_w, detail_w, backdrop_w));
    }
    /** qvplus_set_cache_dir() */
    void set_cache_dir(const char *dir) { check(qvplus_set_cache_dir(h_, dir)); }
    /** qvplus_arm_writes() */
    void arm_writes(bool armed = true) { check(qvplus_arm_writes(h_, armed ? 1 : 0)); }
    /** qvplus_clear_link_cache() */
    void clear_link_cache() { check(qvplus_clear_link_cache(h_)); }
    ///@}

    /** @name Session */
    ///@{
    /** qvplus_login() */
    result login(const char *email, const char *password) { return slot(qvplus_login(h_, email, password)); }
    /** qvplus_logout() */
    void logout() { check(qvplus_logout(h_)); }
    ///@}

    /** @name Catalog reads and writes */
    ///@{
    /** qvplus_title() */
    result title(const char *imdb_id) { return slot(qvplus_title(h_, imdb_id)); }
    /** qvplus_tv() */
    result tv(const char *imdb_id, int season = -1) { return slot(qvplus_tv(h_, imdb_id, season)); }
    /** qvplus_person() */
    result person(const char *id_or_name) { return slot(qvplus_person(h_, id_or_name)); }
    /** qvplus_search() */
    result search(const char *query, int page = 1) { return slot(qvplus_search(h_, query, page)); }
    /** qvplus_account() */
    result account() { return slot(qvplus_account(h_)); }
    /** qvplus_browse() */
    result browse(const char *kind = nullptr, const char *list_name = nullptr, int page = 0) {
        return slot(qvplus_browse(h_, kind, list_name, page));
    }
    /** qvplus_watchlist_get() */
    result watchlist_get() { return slot(qvplus_watchlist_get(h_)); }
    /** qvplus_prewarm() */
    result prewarm(const char *imdb_id, int season = -1, int episode = -1) {
        return slot(qvplus_prewarm(h_, imdb_id, season, episode));
    }
    /** qvplus_home() */
    result home(int profile = -1, int cap = 0) { return slot(qvplus_home(h_, profile, cap)); }
    /** qvplus_home_cached() */
    result home_cached(int profile = -1) { return slot(qvplus_home_cached(h_, profile)); }
    /** qvplus_continue() ("continue" is a C++ keyword) */
    result continue_watching(int profile = -1) { return slot(qvplus_continue(h_, profile)); }
    /** qvplus_watch() */
    result watch(const char *imdb_id, int season = -1, int episode = -1, bool native_mode = false,
                 int file_index = -1) {
        return slot(qvplus_watch(h_, imdb_id, season, episode, native_mode ? 1 : 0, file_index));
    }
    /** qvplus_save_progress() */
    result save_progress(const char *imdb_id, int season, int episode, double position_sec, double duration_sec,
                         std::int64_t file_size = 0) {
        return slot(qvplus_save_progress(h_, imdb_id, season, episode, position_sec, duration_sec, file_size));
    }
    /** qvplus_watchlist_set() */
    result watchlist_set(const char *imdb_id, bool add = true) {
        return slot(qvplus_watchlist_set(h_, imdb_id, add ? 1 : 0));
    }
    ///@}

    /** @name Files and playback (the result stays in the slot; no copy is handed out) */
    ///@{
    /** qvplus_detail_files() */
    result detail_files(const char *imdb_id, const char *user_id = nullptr, int profile_id = -1,
                        bool has_aurelle = false, int season = -1, int episode = -1) {
        return slot(
                qvplus_detail_files(h_, imdb_id, user_id, profile_id, has_aurelle ? 1 : 0, season, episode, nullptr));
    }
    /** qvplus_get_group() */
    result get_group(const char *group_id) { return slot(qvplus_get_group(h_, group_id, nullptr)); }
    /** qvplus_resolve_entry() */
    result resolve_entry(const char *entry_uri, const char *content_source = nullptr,
                         const char *runtime_configs_json = nullptr, int season = 0, int episode = 0,
                         bool full_season = false) {
        return slot(qvplus_resolve_entry(h_, entry_uri, content_source, runtime_configs_json, season, episode,
                                         full_season ? 1 : 0, nullptr));
    }
    /** qvplus_external_subtitles() */
    result external_subtitles(const char *imdb_id, int season = 0, int episode = 0, std::int64_t file_size = 0) {
        return slot(qvplus_external_subtitles(h_, imdb_id, season, episode, file_size, nullptr));
    }
    /** qvplus_resolve_trailer() */
    result resolve_trailer(const char *imdb_id) { return slot(qvplus_resolve_trailer(h_, imdb_id, nullptr)); }
    ///@}

    /** qvplus_resize_image_url(), needing no handle; throws qvplus::error for a refused argument. */
    static std::string resize_image_url(const char *url, int width) {
        std::string out(url ? std::char_traits<char>::length(url) + 32 : 1, '\0');
        const int rc = qvplus_resize_image_url(url, width, &out[0], out.size());
        if (rc != QVPLUS_OK) throw error(rc, "qvplus_resize_image_url refused its arguments", 0, 0);
        out.resize(std::char_traits<char>::length(out.c_str()));
        return out;
    }

    /** @name The fake transport */
    ///@{
    /** qvplus_use_fake_http() */
    void use_fake_http() { check(qvplus_use_fake_http(h_)); }
    /** qvplus_fake_reset() */
    void fake_reset() { check(qvplus_fake_reset(h_)); }
    /** qvplus_fake_add_route() */
    void fake_add_route(const char *method, const char *url, int http_status, const char *headers, const char *body) {
        check(qvplus_fake_add_route(h_, method, url, http_status, headers, body));
    }
    /** qvplus_fake_request_count() */
    int fake_request_count() const noexcept { return qvplus_fake_request_count(h_); }
    /** qvplus_fake_last_request_json() */
    std::string_view fake_last_request_json() const noexcept { return qvplus_fake_last_request_json(h_); }
    ///@}

private:
    void check(int rc) const {
        if (rc != QVPLUS_OK)
            throw error(rc, h_ ? qvplus_last_error(h_) : "no handle (a moved-from client)", qvplus_last_http_status(h_),
                        qvplus_last_transport_error(h_));
    }
    result slot(int rc) const {
        check(rc);
        return result(h_);
    }

    qvplus_handle *h_;
};

}  // namespace qvplus

#endif /* QVPLUS_HPP */
