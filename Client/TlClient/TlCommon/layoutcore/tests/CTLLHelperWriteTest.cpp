#include "CTLLHelperTestSupport.h"
