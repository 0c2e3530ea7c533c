#pragma once
// The program's quoted literal is the value layer's (kl/js/quoted_literal.hpp), so the
// connectors below the programs write texts in refusals the same way.

#include "kl/js/quoted_literal.hpp"

namespace zelto::lib {

using ovik_kl::js::append_quoted_literal;
using ovik_kl::js::quoted_literal;

}  // namespace zelto::lib
