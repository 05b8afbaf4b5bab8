#pragma once
// The strict JSON reader and the ordered writer every record of the program
// goes through: the value tree and parser, the record-reading rules and the
// writers.

#include "vantoro/util/json_record.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/util/json_writer.hpp"
