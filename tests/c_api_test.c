/* The exported interface as a C program uses it: this file being C proves that
 * the header is C99, and it runs against the shared library itself. */
#include <stdio.h>
#include <string.h>

#include "VXN_DPP.h"

/* Each failed CHECK adds one here instead of stopping the run, so every failing check gets
   reported; main turns any non-zero count into exit status 1. */
static int failures = 0;

/* The do/while(0) makes CHECK a single statement, so it works as the body of an unbraced if; the
   message gives the file, the line and the condition's text. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* The code starts at 0xFFFF, so a getLastError that wrote nothing cannot pass for EC_NONE; the
   call itself must also succeed. */
static unsigned short last_error(void) {
    unsigned short code = 0xFFFF;
    CHECK(getLastError(&code));
    return code;
}

/* Must run while the library is still uninitialised: every call is refused with
   EC_NOT_INITIALIZED, and the values 7, 9 and 0.5 are sentinels that show the outputs stay
   unwritten. */
static void before_initialisation(void) {
    unsigned short count = 7, boards = 9, index = 0, size = 16;
    unsigned int vsize = 8;
    char buffer[16];

    CHECK(last_error() == EC_NONE);
    CHECK(!get_dev_number(&count));
    CHECK(last_error() == EC_NOT_INITIALIZED);
    CHECK(count == 7); /* outputs untouched */

    /* resetLastError works before initialisation too and brings the code back to EC_NONE. */
    CHECK(resetLastError());
    CHECK(last_error() == EC_NONE);

    CHECK(!libVersion(buffer, &vsize));
    CHECK(last_error() == EC_NOT_INITIALIZED);
    CHECK(!get_ids(buffer, &index, &size));
    CHECK(!get_boards_in_chain("127.0.0.1", &boards));
    CHECK(boards == 9);
    CHECK(!autoScanSlaves(true));
    CHECK(!add_to_query("127.0.0.1"));
    CHECK(!remove_from_query("127.0.0.1"));
    CHECK(last_error() == EC_NOT_INITIALIZED);
    {
        double progress = 0.5;
        CHECK(!get_load_fw_progress(&progress));
        CHECK(progress == 0.5);
        CHECK(load_new_firmware("127.0.0.1", "fw", 0) == 0);
        CHECK(write_IP_configuration("127.0.0.1", "1.2.3.4", "255.0.0.0", "1.2.3.1") == 0);
        CHECK(last_error() == EC_NOT_INITIALIZED);
    }
    CHECK(!CloseLibrary());
    CHECK(last_error() == EC_NOT_INITIALIZED);
}

/* Leaves the library initialised, which version, chains_and_query and null_pointers rely on; the
   second InitLibrary is refused, not repeated. */
static void lifecycle(void) {
    CHECK(InitLibrary());
    CHECK(last_error() == EC_NOT_INITIALIZED); /* success does not clear it */
    CHECK(!InitLibrary());
    CHECK(last_error() == EC_ALREADY_INITIALIZED);
}

/* The library's text is the header's, and the header's macros agree with each
 * other: the parts, the text, the number and the check. */
static void version(void) {
    /* sizeof of a string literal counts the terminating NUL, so a version text of n characters
       gives needed = n + 1. */
    enum { needed = sizeof VXN_DPP_VERSION_STRING };
    char buffer[needed + 8];
    char parts[32];
    /* One byte short: the call must fail, put the needed size in size and write nothing, which the
       'x' fill in buffer[0] shows. */
    unsigned int size = needed - 1;

    memset(buffer, 'x', sizeof buffer);
    CHECK(!libVersion(buffer, &size));
    CHECK(size == needed);
    CHECK(last_error() == EC_BUFFER_TOO_SMALL);
    CHECK(buffer[0] == 'x');

    size = needed;
    CHECK(libVersion(buffer, &size));
    CHECK(size == needed);
    CHECK(strcmp(buffer, VXN_DPP_VERSION_STRING) == 0);

    /* A larger buffer still reports the needed size, not the capacity passed in. */
    size = sizeof buffer;
    CHECK(libVersion(buffer, &size));
    CHECK(size == needed);

    snprintf(parts, sizeof parts, "%d.%d.%d.0", VXN_DPP_VERSION_MAJOR, VXN_DPP_VERSION_MINOR,
             VXN_DPP_VERSION_MICRO);
    CHECK(strcmp(parts, VXN_DPP_VERSION_STRING) == 0);
    /* HEX keeps one byte for each of minor and micro above major: parts 2, 5, 3 would give 2*65536
       + 5*256 + 3 = 131075. */
    CHECK(VXN_DPP_VERSION_HEX ==
          VXN_DPP_VERSION_MAJOR * 65536 + VXN_DPP_VERSION_MINOR * 256 + VXN_DPP_VERSION_MICRO);
    {
        /* Each part decides when the parts before it are equal; a later part
         * never outweighs an earlier one. */
        const int major = VXN_DPP_VERSION_MAJOR, minor = VXN_DPP_VERSION_MINOR,
                  micro = VXN_DPP_VERSION_MICRO;
        /* met is the expected result of VXN_DPP_VERSION_CHECK, i.e. whether the library's version
           is at least the given one; the 255 entries show a lower earlier part wins over any later
           part. */
        const struct {
            int major, minor, micro, met;
        } cases[] = {
            {major, minor, micro, 1},     {major, minor, micro + 1, 0},
            {major, minor + 1, 0, 0},     {major + 1, 0, 0, 0},
            {major - 1, 255, 255, 1},     {major, minor - 1, 255, 1},
            {major, minor, micro - 1, 1}, {0, 0, 0, 1},
        };
        size_t k;
        for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
            int met;
            /* A part of 0 minus 1 gives -1, a version that cannot exist, so that case is skipped. */
            if (cases[k].major < 0 || cases[k].minor < 0 || cases[k].micro < 0)
                continue; /* no such version before this one */
            met = VXN_DPP_VERSION_CHECK(cases[k].major, cases[k].minor, cases[k].micro);
            /* Prints the inputs and the result, since CHECK shows only the expression text. */
            if (met != cases[k].met)
                fprintf(stderr, "VXN_DPP_VERSION_CHECK(%d, %d, %d) is %d\n", cases[k].major,
                        cases[k].minor, cases[k].micro, met);
            CHECK(met == cases[k].met);
        }
    }
#if !VXN_DPP_VERSION_CHECK(VXN_DPP_VERSION_MAJOR, VXN_DPP_VERSION_MINOR, VXN_DPP_VERSION_MICRO) || \
    VXN_DPP_VERSION_CHECK(VXN_DPP_VERSION_MAJOR, VXN_DPP_VERSION_MINOR, VXN_DPP_VERSION_MICRO + 1)
#error VXN_DPP_VERSION_CHECK does not work in #if
#endif
}

static void chains_and_query(void) {
    char buffer[32];
    unsigned short count = 99, index = 0, size = 15, boards = 5;

    CHECK(get_dev_number(&count));
    CHECK(count == 0);

    /* size 15 is one byte short of the 16 get_ids needs; the needed size is written back. */
    CHECK(!get_ids(buffer, &index, &size));
    CHECK(size == 16);
    CHECK(last_error() == EC_BUFFER_TOO_SMALL);

    size = 16;
    /* Index 3 with no chains is out of range, and index is overwritten with the chain count, 0. */
    index = 3;
    CHECK(!get_ids(buffer, &index, &size));
    CHECK(index == 0); /* set to the number of chains */
    CHECK(last_error() == EC_OUT_OF_RANGE);

    CHECK(!get_boards_in_chain("127.0.0.250", &boards));
    CHECK(last_error() == EC_UNKNOWN_IDENTIFIER);
    CHECK(boards == 5);

    /* Any integer a C caller passes as an enumeration is taken safely (the
     * sanitizer build aborts on loading one outside the enumeration). */
    {
        const int gatings[] = {-1, 6, 7, 8, 99};
        const int inputs[] = {-1, 4, 99};
        size_t k;
        GatingMode gating;
        InputMode input;
        for (k = 0; k < sizeof gatings / sizeof gatings[0]; ++k) {
            /* memcpy puts the raw int into the enumeration object without a conversion in the test
               itself; the unknown address must still be what gets reported. */
            memcpy(&gating, &gatings[k], sizeof gating);
            CHECK(configure_gating("127.0.0.250", gating, 0) == 0);
            CHECK(last_error() == EC_UNKNOWN_IDENTIFIER);
        }
        for (k = 0; k < sizeof inputs / sizeof inputs[0]; ++k) {
            memcpy(&input, &inputs[k], sizeof input);
            CHECK(configure_input("127.0.0.250", 0, input) == 0);
            CHECK(last_error() == EC_UNKNOWN_IDENTIFIER);
        }
    }

    /* Adding an address twice and removing it twice all succeed, so duplicates and removals of
       absent addresses are not errors. */
    CHECK(add_to_query("127.0.0.250"));
    CHECK(add_to_query("127.0.0.250"));
    CHECK(remove_from_query("127.0.0.250"));
    CHECK(remove_from_query("127.0.0.250"));
    CHECK(autoScanSlaves(false));
    CHECK(autoScanSlaves(true));

    /* An address that is not in the query is refused at once, through the
     * pointer form of the out-parameter. */
    CHECK(!wait_chain_ready("127.0.0.250", 60000, &boards));
    CHECK(last_error() == EC_UNKNOWN_IDENTIFIER);
    CHECK(boards == 5);
    /* Error texts have the form "NAME: meaning", and a code outside the table, such as 2, gets the
       generic text. */
    CHECK(strcmp(getErrorText(EC_UNKNOWN_IDENTIFIER),
                 "EC_UNKNOWN_IDENTIFIER: the address names no chain of the registry") == 0);
    CHECK(strcmp(getErrorText(2), "unknown error code") == 0);
}

/* resetLastError before each group makes sure the EC_OUT_OF_RANGE seen comes from that group's
   NULL pointers, not from earlier calls. */
static void null_pointers(void) {
    unsigned short index = 0, size = 16;
    unsigned int vsize = 8;
    char buffer[16];

    CHECK(resetLastError());
    /* With no place to write the code, getLastError still records its own failure. */
    CHECK(!getLastError(NULL));
    CHECK(last_error() == EC_OUT_OF_RANGE);

    CHECK(resetLastError());
    CHECK(!libVersion(NULL, &vsize));
    CHECK(last_error() == EC_OUT_OF_RANGE);
    CHECK(!libVersion(buffer, NULL));
    CHECK(!get_dev_number(NULL));
    CHECK(!get_ids(buffer, NULL, &size));
    CHECK(!get_ids(buffer, &index, NULL));
    CHECK(!get_boards_in_chain(NULL, &index));
    CHECK(!get_boards_in_chain("127.0.0.1", NULL));
    CHECK(!add_to_query(NULL));
    CHECK(!remove_from_query(NULL));
    CHECK(last_error() == EC_OUT_OF_RANGE);
    CHECK(resetLastError());
    /* A NULL out-parameter is refused even with a timeout of 0. */
    CHECK(!wait_chain_ready("127.0.0.1", 0, NULL));
    CHECK(last_error() == EC_OUT_OF_RANGE);

    CHECK(resetLastError());
    CHECK(!get_load_fw_progress(NULL));
    CHECK(last_error() == EC_OUT_OF_RANGE);
    CHECK(resetLastError());
    /* load_new_firmware reports failure as the number 0, not as a false bool. */
    CHECK(load_new_firmware(NULL, "fw", 0) == 0);
    CHECK(last_error() == EC_OUT_OF_RANGE);
}

/* Ends with a closed library; closing twice fails, and a closed library can be initialised again. */
static void closing(void) {
    CHECK(CloseLibrary());
    CHECK(!CloseLibrary());
    CHECK(last_error() == EC_NOT_INITIALIZED);
    /* A closed library can be initialised again. */
    CHECK(InitLibrary());
    CHECK(CloseLibrary());
}

/* The order matters: the first function needs an uninitialised library, lifecycle initialises it
   for the next three, and closing shuts it down. */
int main(void) {
    before_initialisation();
    lifecycle();
    version();
    chains_and_query();
    null_pointers();
    closing();
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
