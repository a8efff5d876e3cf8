// HTTP errors as exceptions: an unsuccessful response becomes one raised
// exception whose type tells the kind of failure and whose text a user reads.
#include <array>
#include <optional>
#include <utility>

#include "zf.hpp"

using namespace zf;

namespace {

// The error detail's str() form.  Plain data (what JSON decodes to, whose
// str() is a pure function of its value and cannot fail) is made into text
// once, and only when a message shows it, provided no Python code can run
// between the step that takes the text and the message: the status is then
// an exact int, whose comparison, str() and hash run none.  Any other detail,
// or a status that could change the detail as it is compared, has its str()
// called for every message that shows it, as the messages are made.
class Detail {
 public:
    Detail(object value, bool quiet_status)
        : value_(std::move(value)), deferred_(quiet_status && is_plain_data(value_)) {}
    // the text for a message made now: str() now, or nothing while it may wait
    std::optional<object> eager() {
        if (deferred_) return std::nullopt;
        return str_of(value_);
    }
    // the text of a message, given what eager() gave when it was made
    object text(const std::optional<object>& made) {
        if (made) return *made;
        if (!shared_) shared_ = str_of(value_);
        return shared_;
    }

 private:
    object value_;
    bool deferred_;
    object shared_;
};

// A status with a message of its own: the exception type's module-level
// name, and the message: its head, then the detail where it shows one, then
// its tail where it has one.
struct Status {
    long long code;
    Name type;
    handle head;
    bool shows_detail;
    handle tail;
};

// The table, in the order the module's table lists its statuses.
constexpr std::size_t nstatuses = 6;
const std::array<Status, nstatuses>& statuses() {
    static const std::array<Status, nstatuses> table{{
        {400, "ValueError"_s, "Bad Request: "_s, true, {}},
        {401, "PermissionError"_s,
         "Unauthorized: Authentication failed, please check your credentials: "_s, true, "."_s},
        {403,
         "PermissionError"_s,
         "Forbidden: You don\u2019t have permission to access this resource."_s,
         false,
         {}},
        {404, "NotFoundError"_s, "Not Found: The requested endpoint does not exist."_s, false, {}},
        {405, "RuntimeError"_s, "Method Not Allowed: Check the HTTP method."_s, false, {}},
        {422, "ValueError"_s, "Validation Error: "_s, true, {}},
    }};
    return table;
}

Result handle_http_error_response(handle response) {
    object status = attr(response, "status_code"_s);
    // a body that is not JSON is no failure: a cheap test, not an unwinding
    Tried json = try_call(attr(response, "json"_s));
    object error_detail = json.value();
    if (json.failed()) {
        if (!caught("ValueError"_s)) json.rethrow();
        error_detail = attr(response, "text"_s);
    }
    const std::optional<long long> code = exact_int(status);
    Detail detail(error_detail, code.has_value());

    // The table's entries, evaluated in table order: every exception type is
    // looked up afresh (a rebound NotFoundError is honoured) and the messages
    // with the detail take its str() form each.
    const auto& table = statuses();
    object types[nstatuses];
    std::optional<object> texts[nstatuses];
    for (std::size_t i = 0; i < table.size(); ++i) {
        types[i] = global(table[i].type);
        if (table[i].shows_detail) texts[i] = detail.eager();
    }

    if (truth(ge(status, num<500>()))) {
        object head = concat(concat("Server Error ("_s, str_of(status)), "): "_s);
        object message = concat(head, detail.text(detail.eager()));
        return raise_new_return(global("RuntimeError"_s), message);
    }

    object fallback_type = global("Exception"_s);
    object fallback_head = concat(concat("Unexpected Error ("_s, str_of(status)), "): "_s);
    std::optional<object> fallback_text = detail.eager();

    // Which entry the status selects, as a dict keyed by the table's ints
    // would find it: an exact int is matched directly, anything else (a
    // float 404.0, an int subclass, an object with its own hash and
    // equality) goes through a real dict lookup.
    std::optional<std::size_t> chosen;
    if (code) {
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].code == *code) chosen = i;
    } else {
        object error_map = new_dict();
        for (std::size_t i = 0; i < table.size(); ++i)
            set_item(error_map, int_from(table[i].code), int_from(static_cast<long long>(i)));
        if (std::optional<object> found = dict_get(error_map, status))
            if (std::optional<long long> index = exact_int(*found))
                chosen = static_cast<std::size_t>(*index);
    }

    if (!chosen)
        return raise_new_return(fallback_type, concat(fallback_head, detail.text(fallback_text)));
    const Status& entry = table[*chosen];
    object message = borrow(entry.head);
    if (entry.shows_detail) message = concat(message, detail.text(texts[*chosen]));
    if (entry.tail) message = concat(message, entry.tail);
    return raise_new_return(types[*chosen], message);
}

void body(Module& m) {
    // class NotFoundError(ValueError), made as a class statement makes it
    object ns = new_dict();
    set_item(ns, "__module__"_s, m.get("__name__"));
    set_item(ns, "__qualname__"_s, "NotFoundError"_s);
    set_item(ns, "__doc__"_s, "Error to be raised when an end point is not found (404)."_s);
    object bases = tuple_of({}, m.get("ValueError"));
    m.set("NotFoundError", call(m.get("type"), "NotFoundError"_s, bases, ns));

    m.def<handle_http_error_response>(
        {.name = "handle_http_error_response",
         .params = {"response"},
         .doc =
             R"doc(Handle HTTP error responses and raises appropriate exceptions with error messages.

    The function attempts to parse the error details from the response as JSON. If the content
    cannot be parsed as JSON, the raw response text will be used.

    Args:
        response (requests.Response):
            The HTTP response object that contains the status code and error details.

    Raises:
        ValueError:
            If the status code is 400 (Bad Request) or 422 (Validation Error).
        PermissionError:
            If the status code is 401 (Unauthorized) or 403 (Forbidden).
        NotFoundError:
            If the status code is 404 (Not Found).
        RuntimeError:
            If the status code is 405 (Method Not Allowed) or 5xx (Server Error).
        Exception:
            For any unexpected status code.
    )doc"});
}

}  // namespace

ZF_MODULE(hallorn, "Utility functions to handle requests HTTP errors.", body)
