#pragma once

#include "platform/audio/AudioTypes.h"

// The objects, properties, classes, formats and statuses of the audio object model. The
// names follow the object model the engine was designed against; every backend answers
// the same codes.
namespace tolvek::audio {

// Objects
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Scopes and elements
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCC("outp");
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput;
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// Properties of every object
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = fourCC("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");

// Properties of the system object
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCC("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourCC("prs#");

// Properties of devices
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCC("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCC("livn");
// Non-zero while any client, in this process or another, runs the device.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = fourCC("rnsw");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCC("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCC("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = fourCC("sfmt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSource = fourCC("ssrc");
// A string keyed by a data source id (the string read takes the id as its qualifier).
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSourceNameForIDCFString = fourCC("lscn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = fourCC("mute");

// Properties of streams
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = fourCC("sfmt");

// Properties of aggregate devices: the dictionary they were created from.
inline constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyComposition = fourCC("acom");

// Properties of process objects (one per client process of the sound system).
// On a sound server the pid, bundle id and executable name are what the client says of
// itself, and it may say anything: treat them as hints. Only the peer pid, which the
// server takes from the connection's socket credentials (PipeWire: "pipewire.sec.pid"),
// cannot be forged; it is an unknown property where the server does not offer one.
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourCC("ppid");            // int32, declared
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourCC("pbid");       // string, declared
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyExecutableName = fourCC("pexe"); // string, declared
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyPeerPID = fourCC("ppcr");        // int32, verified
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyDevices = fourCC("pdv#");
// Non-zero while the process records from a microphone: a recording stream on the
// monitor of an output (system audio) does not count.
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = fourCC("piri");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = fourCC("piro");

// Properties of process taps
inline constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourCC("tpui");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCC("tpfm");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyDescription = fourCC("tpds");

// Classes (values of kAudioObjectPropertyClass)
inline constexpr AudioClassID kAudioSystemObjectClassID = fourCC("asys");
inline constexpr AudioClassID kAudioDeviceClassID = fourCC("adev");
inline constexpr AudioClassID kAudioAggregateDeviceClassID = fourCC("aagg");
inline constexpr AudioClassID kAudioStreamClassID = fourCC("astr");
inline constexpr AudioClassID kAudioProcessClassID = fourCC("clnt");
inline constexpr AudioClassID kAudioTapClassID = fourCC("tcls");

// Transport types (values of kAudioDevicePropertyTransportType)
inline constexpr std::uint32_t kAudioDeviceTransportTypeUnknown = 0;
inline constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourCC("bltn");
inline constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourCC("usb ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourCC("blue");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetoothLE = fourCC("blea");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAirPlay = fourCC("airp");
inline constexpr std::uint32_t kAudioDeviceTransportTypeHDMI = fourCC("hdmi");
inline constexpr std::uint32_t kAudioDeviceTransportTypeDisplayPort = fourCC("dprt");
inline constexpr std::uint32_t kAudioDeviceTransportTypeThunderbolt = fourCC("thun");
inline constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourCC("virt");
inline constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourCC("grup");
inline constexpr std::uint32_t kAudioDeviceTransportTypePCI = fourCC("pci ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeFireWire = fourCC("1394");

// Sample formats
inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 0x8;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

// Time stamp validity (AudioTimeStamp::mFlags)
inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 0x1;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 0x2;

// Statuses
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCC("!dev"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCC("!obj"));
inline constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(fourCC("!str"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCC("?prp"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCC("nope"));
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCC("stop"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourCC("unop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCC("what"));

} // namespace tolvek::audio
