// kaveld: decodes one recording per run (SSB audio, or a stereo I/Q capture
// with -i) and prints one line per OPERA or KAVEL spot on standard output.
// Command-line errors exit 2, a recording that yields nothing exits 1, and
// unusable built-in LDPC tables exit 3. Messages go to standard error.

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/kvfeed.h"
#include "cli/kvopts.h"
#include "cli/kvout.h"
#include "core/kavel.h"
#include "core/kvpipe.h"
#include "input/iqread.h"
#include "input/wavread.h"

// Recording length for the -D description; a header rate of 0 shows 0.0 s
// (the decode then refuses the recording).
static double duration_s(int32_t count, uint32_t rate) {
    return rate > 0 ? static_cast<double>(count) / rate : 0.0;
}

namespace {

constexpr int SPOT_MAX = 64;  // spot capacity handed to every entry point

// Static storage: the known list and the spots are too large for the stack.
kvo_known_list g_known;
kv_spot g_spots[SPOT_MAX];

// Current UTC time of day as HHMMSS ("000000" if the clock cannot be read).
void utc_time_text(char out[7]) {
    const time_t now = time(nullptr);
    struct tm tm {};
    if (now == static_cast<time_t>(-1) || !gmtime_r(&now, &tm)) {
        memcpy(out, "000000", 7);
        return;
    }
    const unsigned h = static_cast<unsigned>(tm.tm_hour) % 100u;
    const unsigned m = static_cast<unsigned>(tm.tm_min) % 100u;
    const unsigned s = static_cast<unsigned>(tm.tm_sec) % 100u;
    snprintf(out, 7, "%02u%02u%02u", h, m, s);
}

// Decodes the samples along the path the search width asks for.
int decode(const kvo_run &r, const double *x, const double *q, int n, uint32_t rate) {
    // An int rate carries every rate a pipeline can use; a larger one is nonsense.
    if (rate > static_cast<uint32_t>(INT_MAX)) return -1;
    const int fs = static_cast<int>(rate);
    if (r.params.tol > 1000.0)
        return kv_decode_wide(x, q, n, fs, &r.params, r.scan_sigma, r.max_freqs, g_spots,
                              SPOT_MAX);
    if (q) return kv_decode_iq(x, q, n, fs, &r.params, g_spots, SPOT_MAX);
    return kv_decode_real(x, n, fs, &r.params, g_spots, SPOT_MAX);
}

}  // namespace

int main(int argc, char **argv) {
    kvo_run r;
    const int st = kvo_parse(argc, argv, &r, &g_known, stdout, stderr);
    if (st != KVO_GO_ON) return st;

    if (!r.time_given) utc_time_text(r.time_text);
    if (kvf_wants_blocks(r)) return kvf_run(r);

    wav_data wav;
    iq_data iq;
    if (r.iq) {
        if (iq_read(r.path, &iq) != 0) {
            fprintf(stderr, "kaveld: failed to read '%s' as I/Q\n", r.path);
            return 1;
        }
        if (r.params.diagnostics)
            fprintf(stderr, "I/Q file: %s (%d Hz, %d-bit, %ld samples = %.1f s)\n", r.path,
                    static_cast<int>(iq.sample_rate), iq.bits, static_cast<long>(iq.count),
                    duration_s(iq.count, iq.sample_rate));
    } else {
        if (wav_read(r.path, &wav) != 0) {
            fprintf(stderr, "kaveld: failed to read '%s'\n", r.path);
            return 1;
        }
        if (r.params.diagnostics)
            fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %ld samples = %.1f s)\n",
                    r.path, static_cast<int>(wav.sample_rate), wav.channels, wav.bits,
                    static_cast<long>(wav.count),
                    duration_s(wav.count, wav.sample_rate));
    }

    // One warning for the samples the reader had to zero.
    const long long nonfinite = r.iq ? iq.nonfinite : wav.nonfinite;
    if (nonfinite > 0)
        fprintf(stderr, "kaveld: warning - %lld non-finite sample value(s) (NaN or infinite) read as 0\n",
                nonfinite);

    // The KAVEL passes cannot run without their LDPC codes.
    if ((r.params.protocols & (KV_PROTO_KAVEL_S | KV_PROTO_KAVEL_L)) &&
        (!kv_code(0) || !kv_code(1))) {
        fprintf(stderr, "kavel: invalid LDPC tables\n");
        return 3;
    }

    int n;
    if (r.iq) {
        n = decode(r, iq.i_samples.get(), iq.q_samples.get(), iq.count, iq.sample_rate);
        iq_free(&iq);
    } else {
        n = decode(r, wav.samples.get(), nullptr, wav.count, wav.sample_rate);
        wav_free(&wav);
    }

    if (n < 0) {
        fprintf(stderr,
                "kaveld: '%s' could not be processed (shorter than one Op%g chip, or out of "
                "memory)\n",
                r.path, r.params.mode);
        return 1;
    }
    if (n == 0) {
        fprintf(stderr, "kaveld: no OPERA/KAVEL spot found (Op%g, carrier %.0f +/- %.0f Hz)\n",
                r.params.mode, r.params.freq, r.params.tol);
        return 1;
    }
    if (n > SPOT_MAX) n = SPOT_MAX;
    kvw_context ctx;
    ctx.file = r.path;
    ctx.time_text = r.time_text;
    ctx.mode = r.params.mode;
    ctx.iq = r.iq;
    kvw_text line;
    for (int i = 0; i < n; i++) {
        kv_spot &s = g_spots[i];
        s.call[sizeof s.call - 1] = '\0';
        s.locator[sizeof s.locator - 1] = '\0';
        kvw_clear(&line);
        kvw_plain(s, ctx, &line);
        fwrite(line.str(), 1, line.len, stdout);
    }
    return 0;
}
