/*
 * Keeps each error as an immutable node behind a shared pointer, so copying an Error shares its
 * message, cause and detail. Causes nest as further nodes, forming the chain that Find() walks.
 */
#include "lib/base/error.h"

namespace vistrel::base {

struct Error::Node {
  std::string message;
  std::optional<Error> cause;
  std::shared_ptr<const ErrorDetail> detail;
};

const std::string& Error::Message() const { return node_->message; }
// The pointer leads into the node and lasts only while some Error holds that node.
const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }
const ErrorDetail* Error::Detail() const { return node_->detail.get(); }

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::nullopt, nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::move(cause), nullptr})) {}

Error::Error(std::string message, std::optional<Error> cause,
             std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::move(cause), std::move(detail)})) {}

Error Wrap(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  // The cause's text must be copied before the cause is moved below.
  text += cause.Message();
  return Error(std::move(text), std::move(cause));
}

}  // namespace vistrel::base
