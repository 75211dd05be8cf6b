#include "my_server/state.hpp"

namespace my_server {

State::State() : current_(sollet::Runner::New("")) {}

}  // namespace my_server
