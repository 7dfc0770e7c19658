#pragma once

#include <complex>
#include <vector>

namespace fxhost {

// Magnitudes of the discrete Fourier transform of a real block of `size`
// samples (a power of two). Uses FFTW where the build has it, else a plain
// radix-2 transform. Everything is allocated up front; transform() allocates
// nothing.
class Fft {
  public:
    explicit Fft(int size);
    ~Fft();
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    int size() const { return length; }
    // `input` holds size() samples; `magnitudes` receives size() / 2 + 1
    // values |X[k]|, k = 0 .. size() / 2.
    void transform(const double* input, double* magnitudes);

  private:
    int length;
#ifdef TEMBRO_HAVE_FFTW
    double* in = nullptr;
    void* out = nullptr;
    void* plan = nullptr;
#else
    std::vector<std::complex<double> > work;
    std::vector<std::complex<double> > twiddles;
    std::vector<int> bitReversed;
#endif
};

}  // namespace fxhost
