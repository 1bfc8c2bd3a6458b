// The transport module has at least one translation unit.
namespace QORTransportServices { void placeholder() {} }
