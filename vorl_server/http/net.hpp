// Short names for the Boost libraries the HTTP layer is built on.
#pragma once

namespace boost::asio {}
namespace boost::beast {}

namespace vorl {

namespace net = boost::asio;
namespace beast = boost::beast;

}  // namespace vorl
