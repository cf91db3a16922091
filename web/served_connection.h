#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace velmora {

class ActiveListener;
class Connection;

// One accepted client's life on the I/O thread that accepted it: the
// handshake, the request, the web module's answer (at once, from a worker,
// or once what it waits for allows), the answer written, and the close.
std::shared_ptr<Connection> makeConnection(ActiveListener& listener,
                                           boost::asio::ip::tcp::socket socket,
                                           std::string remoteAddress, std::uint16_t localPort);

}  // namespace velmora
