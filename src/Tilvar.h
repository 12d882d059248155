#pragma once

// Board and clock abstractions of the mesh core: the core reaches hardware, time and
// randomness only through these. Objects live for the whole run, so there are no
// virtual destructors.

#include <cstddef>
#include <cstdint>

namespace mesh {

class MainBoard {
  public:
    virtual uint16_t getBattMilliVolts() = 0;
    virtual float getMCUTemperature();
    virtual bool setAdcMultiplier(float multiplier);
    virtual float getAdcMultiplier() const;
    virtual const char *getManufacturerName() const = 0;
    virtual void onBeforeTransmit() {}
    virtual void onAfterTransmit() {}
    virtual void reboot() = 0;
    virtual void powerOff() {}
    virtual void onBootComplete() {}
    virtual uint32_t getIRQGpio() { return 0xFFFFFFFFu; }
    virtual void sleep(uint32_t secs);
    // Waits at most ms milliseconds, returning early when there is work.
    virtual void idle(uint32_t ms) = 0;
    virtual uint32_t getGpio() { return 0; }
    virtual void setGpio(uint32_t value);
    virtual uint8_t getStartupReason() const = 0;
    virtual bool getBootloaderVersion(char *buf, size_t max_len);
    virtual bool startOTAUpdate(const char *id, char reply[]);
    virtual bool setLoRaFemLnaEnabled(bool enable);
    virtual bool canControlLoRaFemLna() const { return false; }
    virtual bool isLoRaFemLnaEnabled() const { return false; }
    virtual bool setLoRaFemPaGainEnabled(bool enable);
    virtual bool canControlLoRaFemPaGain() const { return false; }
    virtual bool isLoRaFemPaGainEnabled() const { return false; }
    virtual bool isExternalPowered() { return false; }
    virtual uint16_t getBootVoltage() { return 0; }
    virtual uint32_t getResetReason() const { return 0; }
    virtual const char *getResetReasonString(uint32_t reason);
    virtual uint8_t getShutdownReason() const { return 0; }
    virtual const char *getShutdownReasonString(uint8_t reason);
};

// Wall clock: unsigned 32-bit seconds since 1970.
class RTCClock {
  protected:
    uint32_t last_unique = 0;

  public:
    virtual uint32_t getCurrentTime() = 0;
    virtual void setCurrentTime(uint32_t time) = 0;
    virtual void tick() {}

    // Strictly increasing across calls, even within one second of clock time.
    uint32_t getCurrentTimeUnique();
};

// Monotonic milliseconds; all scheduling of the dispatcher is computed from it.
class MillisecondClock {
  public:
    virtual unsigned long long getMillis() = 0;
};

class RNG {
  public:
    virtual void random(uint8_t *dest, size_t size) = 0;

    // A value in [min, max); callers pass max > min.
    uint32_t nextInt(uint32_t min, uint32_t max);
};

}  // namespace mesh
