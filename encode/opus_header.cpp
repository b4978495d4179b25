#include "encode/opus_header.h"
