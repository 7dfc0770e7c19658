/* What tembrolink.h says, as "NAME VALUE" lines, for the Python module's
 * test to hold its copy of the header against: sizes and offsets of the
 * records, the enumerations and the numbers. */
#include <stddef.h>
#include <stdio.h>
#include <tembrolink.h>

/* The cast lets one format print sizes, enumerators and plain numbers alike. The names hold no
   spaces, so each line splits into two at its only one. */
#define SHOW(name, value) printf("%s %lu\n", name, (unsigned long)(value))

/* The values are fixed when this is compiled. It has to be built for the same target as the
   library the Python module loads, since field sizes and padding can differ between targets. */
int main(void) {
    SHOW("sizeof(tembrolink_message)", sizeof(tembrolink_message));
    SHOW("offsetof(tembrolink_message.kind)", offsetof(tembrolink_message, kind));
    SHOW("offsetof(tembrolink_message.type)", offsetof(tembrolink_message, type));
    SHOW("offsetof(tembrolink_message.length)", offsetof(tembrolink_message, length));
    SHOW("offsetof(tembrolink_message.payload)", offsetof(tembrolink_message, payload));
    /* The compiler chooses the size of an enumeration, and the offset of the next field does not
       settle it, because padding may lie between. */
    SHOW("sizeof(tembrolink_message.kind)", sizeof(enum tembrolink_kind));
    SHOW("sizeof(tembrolink_counter)", sizeof(tembrolink_counter));
    SHOW("offsetof(tembrolink_counter.name)", offsetof(tembrolink_counter, name));
    SHOW("offsetof(tembrolink_counter.value)", offsetof(tembrolink_counter, value));
    SHOW("sizeof(tembrolink_handlers)", sizeof(tembrolink_handlers));
    /* Two fields of equal size could change places without changing the size of the record, so
       each offset is shown as well. */
    SHOW("offsetof(tembrolink_handlers.standing)", offsetof(tembrolink_handlers, standing));
    SHOW("offsetof(tembrolink_handlers.late_reply)", offsetof(tembrolink_handlers, late_reply));
    SHOW("offsetof(tembrolink_handlers.other)", offsetof(tembrolink_handlers, other));
    SHOW("offsetof(tembrolink_handlers.malformed)", offsetof(tembrolink_handlers, malformed));
    SHOW("offsetof(tembrolink_handlers.context)", offsetof(tembrolink_handlers, context));
    /* The enumerators carry their enumeration's name as a prefix, Kind or Count; the numbers after
       them stand bare. */
    SHOW("Kind.REPLY", TEMBROLINK_REPLY);
    SHOW("Kind.STANDING", TEMBROLINK_STANDING);
    SHOW("Kind.LATE_REPLY", TEMBROLINK_LATE_REPLY);
    SHOW("Kind.OTHER", TEMBROLINK_OTHER);
    SHOW("Kind.MALFORMED", TEMBROLINK_MALFORMED);
    SHOW("Count.KEPT_DROPPED", TEMBROLINK_COUNT_KEPT_DROPPED);
    SHOW("Count.LATE_REPLIES", TEMBROLINK_COUNT_LATE_REPLIES);
    SHOW("Count.NOT_SENT", TEMBROLINK_COUNT_NOT_SENT);
    SHOW("VERSION_MAJOR", TEMBROLINK_VERSION_MAJOR);
    SHOW("VERSION_MINOR", TEMBROLINK_VERSION_MINOR);
    SHOW("VERSION_PATCH", TEMBROLINK_VERSION_PATCH);
    SHOW("MAX_PAYLOAD", TEMBROLINK_MAX_PAYLOAD);
    SHOW("REPLY_BIT", TEMBROLINK_REPLY_BIT);
    SHOW("BORDER_ROUTER_REQUEST", TEMBROLINK_BORDER_ROUTER_REQUEST);
    SHOW("BORDER_ROUTER_DATA", TEMBROLINK_BORDER_ROUTER_DATA);
    SHOW("KVP_STANDING", TEMBROLINK_KVP_STANDING);
    SHOW("OTBR_STANDING", TEMBROLINK_OTBR_STANDING);
    SHOW("MAX_KEPT", TEMBROLINK_MAX_KEPT);
    SHOW("LATE_HOLD_MS", TEMBROLINK_LATE_HOLD_MS);
    SHOW("FLAG_RESTARTED", TEMBROLINK_FLAG_RESTARTED);
    SHOW("FLAG_STANDING_TYPE", TEMBROLINK_FLAG_STANDING_TYPE);
    SHOW("OPTION_FLAGS", TEMBROLINK_OPTION_FLAGS);
    return 0;
}
