/*
 * Turns real samples into unscaled magnitudes through one of two implementations chosen at build
 * time. The constructor prepares the plan or the tables. Each transform() then copies its input
 * into buffers the object owns, so one object must not run in two threads at once.
 */
#include "platform/fxhost/Fft.h"

#include <cmath>

#ifdef TEMBRO_HAVE_FFTW
#include <fftw3.h>
#endif

namespace fxhost {

#ifdef TEMBRO_HAVE_FFTW

Fft::Fft(int size) : length(size) {
    in = fftw_alloc_real(static_cast<size_t>(length));
    fftw_complex* spectrum = fftw_alloc_complex(static_cast<size_t>(length / 2 + 1));
    out = spectrum;
    // The plan is bound to these two arrays, so they must live as long as it does.
    plan = fftw_plan_dft_r2c_1d(length, in, spectrum, FFTW_ESTIMATE);
}

Fft::~Fft() {
    fftw_destroy_plan(static_cast<fftw_plan>(plan));
    fftw_free(out);
    fftw_free(in);
}

void Fft::transform(const double* input, double* magnitudes) {
    for (int i = 0; i < length; ++i) {
        in[i] = input[i];
    }
    fftw_execute(static_cast<fftw_plan>(plan));
    const fftw_complex* spectrum = static_cast<const fftw_complex*>(out);
    for (int k = 0; k <= length / 2; ++k) {
        magnitudes[k] = std::hypot(spectrum[k][0], spectrum[k][1]);
    }
}

#else

Fft::Fft(int size) : length(size), work(size), twiddles(size / 2), bitReversed(size) {
    constexpr double kPi = 3.14159265358979323846;
    for (int k = 0; k < length / 2; ++k) {
        twiddles[k] = std::polar(1.0, -2.0 * kPi * k / length);
    }
    int bits = 0;
    while ((1 << bits) < length) {
        ++bits;
    }
    // Reverses the index bits: at length 8, 1 (001) goes to 4 (100) and 3 (011) to 6 (110).
    for (int i = 0; i < length; ++i) {
        int reversed = 0;
        for (int b = 0; b < bits; ++b) {
            reversed |= ((i >> b) & 1) << (bits - 1 - b);
        }
        bitReversed[i] = reversed;
    }
}

Fft::~Fft() = default;

void Fft::transform(const double* input, double* magnitudes) {
    for (int i = 0; i < length; ++i) {
        work[bitReversed[i]] = std::complex<double>(input[i], 0.0);
    }
    for (int half = 1; half < length; half *= 2) {
        // The table holds factors for the full length, and shorter blocks skip through it: at
        // length 8 and half 2, stride 2 picks entries 0 and 2.
        const int stride = length / (2 * half);
        for (int start = 0; start < length; start += 2 * half) {
            for (int k = 0; k < half; ++k) {
                const std::complex<double> odd = twiddles[k * stride] * work[start + k + half];
                // Must come before the next line, which overwrites the work[start + k] that both
                // results need.
                work[start + k + half] = work[start + k] - odd;
                work[start + k] += odd;
            }
        }
    }
    // For real input the bins above length / 2 only mirror those below.
    for (int k = 0; k <= length / 2; ++k) {
        magnitudes[k] = std::abs(work[k]);
    }
}

#endif

}  // namespace fxhost
