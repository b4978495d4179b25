#include "audio/sample_converter.h"
