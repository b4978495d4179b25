#include "decode/ogg_opus_reader.h"
