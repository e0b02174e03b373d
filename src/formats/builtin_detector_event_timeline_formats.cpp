#include "formats/builtin_detector_event_timeline_formats.hpp"

#include "formats/eer/eer_format_factories.hpp"

namespace nurvel {

// A format joins by including the factory header of its folder above and
// adding one line to the list below; filling the registry on first use, from
// this list, keeps the order whatever order static initialisers run in.

std::vector<detector_event_timeline_file_read_format_registry::factory>
get_builtin_detector_event_timeline_file_read_format_factories() {
    std::vector<detector_event_timeline_file_read_format_registry::factory> factories;
    factories.push_back(&eer::make_eer_detector_event_timeline_file_read_format);
    return factories;
}

detector_event_timeline_file_read_format_registry& get_detector_event_timeline_file_read_format_registry() {
    static detector_event_timeline_file_read_format_registry registry = [] {
        detector_event_timeline_file_read_format_registry builtin;
        for (auto const factory : get_builtin_detector_event_timeline_file_read_format_factories())
            builtin.add(factory);
        return builtin;
    }();
    return registry;
}

}  // namespace nurvel
