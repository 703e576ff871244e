#include "src/state/setup.hpp"

namespace app {

uc::Status setup(App& app) { return {}; }

}  // namespace app
