#pragma once
// Cuts one direction of a tunnel into HTTP/1.1 messages as the bytes arrive, so that nothing is
// held back but an unfinished head: body bytes are passed on as they come, and each message is
// reported at its end with a copy of its head and the first MiB of its body. Bytes that cannot
// be framed (after a protocol switch, or not HTTP at all) turn the framer into a plain relay.
// Kept free of Beast: the parser lives in the .cpp.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mask.hpp"
#include "common/byte_budget.hpp"

namespace hv::forward_proxy {

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kCaptureBodyBytes = 1024 * 1024;
// A copy cut short keeps this much more of the body, so that the capture can move its cut clear
// of a key the cut would split (see mask::clear_cut) before it reads the body.
inline constexpr std::size_t kCaptureSlackBytes = mask::kCutSlack;
// The body bytes that the copies of all tunnels hold at once; a message whose body finds no share
// is relayed without a copy (FramedMessage::uncopied).
inline constexpr std::size_t kCaptureBudgetBytes = 32 * 1024 * 1024;
ByteBudget& capture_budget();
// Requests awaiting their reply on one tunnel, beyond which replies are only relayed.
inline constexpr std::size_t kMaxPendingReplies = 1024;

struct FramedMessage {
    std::string copy;            // the head and up to kCaptureBodyBytes (+ kCaptureSlackBytes) of the body, as received
    std::size_t head_size = 0;   // bytes of `copy` up to and including the blank line
    bool truncated = false;      // the body went on past the copy
    bool uncopied = false;       // the capture budget was full: `copy` holds the head alone
    BudgetHold hold;             // the copy's body bytes in capture_budget()
    bool chunked = false;
    std::string method;          // requests
    std::string target;          // requests
    unsigned status = 0;         // responses
};

class HttpFramer {
public:
    enum class Direction { Request, Response };
    explicit HttpFramer(Direction d);
    ~HttpFramer();
    HttpFramer(const HttpFramer&) = delete;
    HttpFramer& operator=(const HttpFramer&) = delete;

    struct Output {
        std::string forward;              // to pass on now, in order
        std::vector<FramedMessage> done;  // messages that ended in this piece
        std::vector<std::string> started;  // requests: methods of the heads passed on in this piece
        // Set by the caller: when what is to be passed on is exactly the bytes fed (body bytes,
        // or a relay), `forward` stays empty and `forward_is_input` is set instead of copying.
        bool may_reference_input = false;
        bool forward_is_input = false;
        // What to pass on, given the bytes that were fed.
        std::string_view forward_bytes(std::string_view fed) const {
            return forward_is_input ? fed : std::string_view(forward);
        }
    };
    // Called with each complete request head before it is passed on; may rewrite it.
    using HeadHook = std::string (*)(void* user, const FramedMessage& head_only, std::string head);

    void feed(std::string_view bytes, Output& out, HeadHook hook = nullptr, void* user = nullptr);
    // The sender closed: whatever is held is passed on.
    void finish(Output& out);

    // Responses: the method of each request sent on this tunnel, in order (HEAD replies have no body).
    void expect_reply_to(std::string method);
    // From now on every byte is relayed unframed.
    void pass_through() { passthrough_ = true; }
    bool passing_through() const { return passthrough_; }

    struct Parser;

private:
    void start_message();
    void flush_held(Output& out);
    bool held_head() const;  // an unfinished head is held back
    Direction dir_;
    bool passthrough_ = false;
    std::string pending_;  // received, not yet consumed by the parser
    std::unique_ptr<Parser> parser_;
    std::deque<std::string> methods_;
};

}  // namespace hv::forward_proxy
