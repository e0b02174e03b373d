#pragma once
// Every public header of the library.

#include <nurvel/array.hpp>
#include <nurvel/array_descriptor.hpp>
#include <nurvel/completion.hpp>
#include <nurvel/exceptions.hpp>
#include <nurvel/executor.hpp>
#include <nurvel/export.hpp>
#include <nurvel/image_descriptor.hpp>
#include <nurvel/image_location.hpp>
#include <nurvel/image_location_grouping.hpp>
#include <nurvel/image_metadata.hpp>
#include <nurvel/image_transaction_plan.hpp>
#include <nurvel/image_transfer_plan.hpp>
#include <nurvel/image_transfer_sanitizer.hpp>
#include <nurvel/image_transfer_shape.hpp>
#include <nurvel/index_table.hpp>
#include <nurvel/interned_key_list.hpp>
#include <nurvel/library_version.hpp>
#include <nurvel/numerical_type.hpp>
