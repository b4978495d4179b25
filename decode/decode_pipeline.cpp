#include "decode/decode_pipeline.h"
