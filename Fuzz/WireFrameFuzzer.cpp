// The helper reads frames from any local process: the frame decoder and the strict request reader
// must turn every byte string into requests or a protocol error, and nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VeltoSpikeCore/PrivilegedWireProtocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    wire::FrameDecoder decoder;
    // Bytes arrive in pieces of varying size, as they do from a socket.
    const std::size_t piece = size == 0 ? 1 : (static_cast<std::size_t>(data[0]) % 7) + 1;
    try {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            decoder.append(bytes.substr(at, piece));
            while (const auto message = decoder.next()) {
                try {
                    const auto request = wire::Request::fromJson(*message);
                    // What is read back must survive a round trip unchanged.
                    const auto again = wire::Request::fromJson(json::parse(json::dump(request.toJson())));
                    if (!(again == request)) {
                        __builtin_trap();
                    }
                } catch (const wire::WireProtocolError&) {
                }
            }
        }
    } catch (const wire::WireProtocolError&) {
    }
    return 0;
}
