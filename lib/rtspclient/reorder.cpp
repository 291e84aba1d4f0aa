#include "lib/rtspclient/reorder.h"

namespace vistrel::rtspclient {

ReorderBuffer::ReorderBuffer(std::size_t packetBytes, Clock::duration hold)
    : packetBytes_(packetBytes), hold_(hold), spare_(new std::uint8_t[packetBytes]), slots_(kSlots) {
  // Every buffer exists from the start, so that steady reception allocates nothing.
  for (auto& s : slots_) s.data.reset(new std::uint8_t[packetBytes]);
}

}  // namespace vistrel::rtspclient
