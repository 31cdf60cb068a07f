// The short-key table: every key the library writes, ready-encoded.
#include "vkslib/vks_der.h"

static const uint8_t k0[] = {0x0C, 0x01, 'o'};
static const uint8_t k1[] = {0x0C, 0x02, 'b', 'h'};
static const uint8_t k2[] = {0x0C, 0x02, 'b', 'c'};
static const uint8_t k3[] = {0x0C, 0x01, 'd'};
static const uint8_t k4[] = {0x0C, 0x02, 'a', 'd'};
static const uint8_t k5[] = {0x0C, 0x03, 'a', 'c', 'l'};
static const uint8_t k6[] = {0x0C, 0x02, 'p', 'd'};
static const uint8_t k7[] = {0x0C, 0x02, 'e', 'd'};
static const uint8_t k8[] = {0x0C, 0x03, 'p', 'a', 'd'};
static const uint8_t k9[] = {0x0C, 0x03, 't', 'a', 'g'};
static const uint8_t k10[] = {0x0C, 0x02, 'w', 'k'};
static const uint8_t k11[] = {0x0C, 0x04, 'a', 'c', 'm', 'h'};
static const uint8_t k12[] = {0x0C, 0x02, 'a', 'g'};
static const uint8_t k13[] = {0x0C, 0x01, 'p'};
static const uint8_t k14[] = {0x0C, 0x04, 's', 'a', 'l', 't'};
static const uint8_t k15[] = {0x0C, 0x04, 'i', 't', 'e', 'r'};
static const uint8_t k16[] = {0x0C, 0x01, 'f'};
static const uint8_t k17[] = {0x0C, 0x02, 'i', 'd'};
static const uint8_t k18[] = {0x0C, 0x03, 'p', 'u', 'b'};
static const uint8_t k19[] = {0x0C, 0x02, 'k', 't'};
static const uint8_t k20[] = {0x0C, 0x02, 'k', 'v'};
static const uint8_t k21[] = {0x0C, 0x03, 'k', 'i', 'd'};
static const uint8_t k22[] = {0x0C, 0x03, 'b', 'i', 'd'};
static const uint8_t k23[] = {0x0C, 0x02, 'r', 'k'};
static const uint8_t k24[] = {0x0C, 0x03, 'r', 'k', 'm'};
static const uint8_t k25[] = {0x0C, 0x03, 'c', 'p', 'o'};
static const uint8_t k26[] = {0x0C, 0x04, 'c', 'k', 'o', 'n'};
static const uint8_t k27[] = {0x0C, 0x03, 'c', 'u', 'p'};
static const uint8_t k28[] = {0x0C, 0x04, 'c', 'b', 'i', 'o'};
static const uint8_t k29[] = {0x0C, 0x03, 'c', 'o', 'b'};
static const uint8_t k30[] = {0x0C, 0x03, 'c', 'a', 'g'};
static const uint8_t k31[] = {0x0C, 0x04, 'p', 'c', 'm', 'a'};
static const uint8_t k32[] = {0x0C, 0x05, 'p', 'k', 'o', 'f', 'n'};
static const uint8_t k33[] = {0x0C, 0x03, 'p', 'r', 'p'};
static const uint8_t k34[] = {0x0C, 0x04, 'd', 'a', 'c', 'l'};
static const uint8_t k35[] = {0x0C, 0x02, 'o', 'e'};
static const uint8_t k36[] = {0x0C, 0x02, 'o', 'e'};
static const uint8_t k37[] = {0x0C, 0x04, 'o', 'c', 'w', 'e'};
static const uint8_t k38[] = {0x0C, 0x02, 'o', 'd'};
static const uint8_t k39[] = {0x0C, 0x02, 'o', 's'};
static const uint8_t k40[] = {0x0C, 0x04, 'o', 'd', 'e', 'l'};
static const uint8_t k41[] = {0x0C, 0x02, 'o', 'c'};
static const uint8_t k42[] = {0x0C, 0x04, 'o', 's', 'g', 'n'};
static const uint8_t k43[] = {0x0C, 0x04, 'o', 's', 'k', 'c'};
static const uint8_t k44[] = {0x0C, 0x02, 'o', 'w'};
static const uint8_t k45[] = {0x0C, 0x03, 'o', 'u', 'w'};
static const uint8_t k46[] = {0x0C, 0x03, 'o', 'c', 'k'};
static const uint8_t k47[] = {0x0C, 0x02, 'o', 'a'};
static const uint8_t k48[] = {0x0C, 0x04, 'o', 'r', 'w', 'k'};
static const uint8_t k49[] = {0x0C, 0x03, 'o', 'v', 'k'};
static const uint8_t k50[] = {0x0C, 0x04, 'o', 'e', 'c', 'e'};
static const uint8_t k51[] = {0x0C, 0x04, 'o', 'e', 'c', 'd'};
static const uint8_t k52[] = {0x0C, 0x04, 'o', 'e', 'c', 't'};
static const uint8_t k53[] = {0x0C, 0x03, 'e', 't', 'k'};
static const uint8_t k54[] = {0x0C, 0x03, 'd', 'b', 'h'};
static const uint8_t k55[] = {0x0C, 0x02, 'g', 'p'};
static const uint8_t k56[] = {0x0C, 0x02, 'b', 'd'};
static const uint8_t k57[] = {0x0C, 0x03, 'm', 'u', 'a'};
static const uint8_t k58[] = {0x0C, 0x03, 'e', 'p', 'p'};
static const uint8_t k59[] = {0x0C, 0x03, 'e', 't', 'p'};
static const uint8_t k60[] = {0x0C, 0x02, 'c', 'f'};
static const uint8_t k61[] = {0x0C, 0x03, 'o', 's', 'c'};
static const uint8_t k62[] = {0x0C, 0x03, 'o', 's', 'a'};
static const uint8_t k63[] = {0x0C, 0x04, 'o', 'g', 's', 's'};
static const uint8_t k64[] = {0x0C, 0x03, 'o', 'g', 'a'};
static const uint8_t k65[] = {0x0C, 0x04, 'o', 's', 'k', 'a'};
static const uint8_t k66[] = {0x0C, 0x05, 'o', 's', 'k', 'c', '2'};
static const uint8_t k67[] = {0x0C, 0x05, 'o', 's', 'k', 'g', 'p'};
static const uint8_t k68[] = {0x0C, 0x04, 'o', 's', 'k', 'o'};
static const uint8_t k69[] = {0x0C, 0x04, 'o', 's', 'k', 's'};
static const uint8_t k70[] = {0x0C, 0x03, 's', 'k', 't'};
static const uint8_t k71[] = {0x0C, 0x04, 's', 'k', 'a', 't'};
static const uint8_t k72[] = {0x0C, 0x03, 's', 'k', 'g'};
static const uint8_t k73[] = {0x0C, 0x03, 's', 'k', 'o'};
static const uint8_t k74[] = {0x0C, 0x04, 's', 'i', 'k', 'p'};
static const uint8_t k75[] = {0x0C, 0x04, 'u', 'i', 'k', 'p'};
static const uint8_t k76[] = {0x0C, 0x04, 'g', 'i', 'd', 'p'};
static const uint8_t k77[] = {0x0C, 0x05, 'g', 'i', 'd', 'a', 'p'};
static const uint8_t k78[] = {0x0C, 0x02, 's', 's'};
static const uint8_t k79[] = {0x0C, 0x03, 's', 'l', 's'};
static const uint8_t k80[] = {0x0C, 0x02, 's', 'b'};
static const uint8_t k81[] = {0x0C, 0x03, 's', 'b', 'o'};
static const uint8_t k82[] = {0x0C, 0x03, 's', 'f', 'a'};
static const uint8_t k83[] = {0x0C, 0x04, 's', 'f', 'a', 'o'};
static const uint8_t k84[] = {0x0C, 0x03, 's', 'g', 's'};
static const uint8_t k85[] = {0x0C, 0x03, 's', 'a', 's'};
static const uint8_t k86[] = {0x0C, 0x04, 's', 'g', 'p', 'e'};
static const uint8_t k87[] = {0x0C, 0x04, 's', 'r', 'c', 'd'};
static const uint8_t k88[] = {0x0C, 0x04, 'p', 'u', 't', 's'};
static const uint8_t k89[] = {0x0C, 0x05, 'p', 'u', 'e', 'r', 's'};
static const uint8_t k90[] = {0x0C, 0x05, 'p', 'w', 'e', 'r', 's'};
static const uint8_t k91[] = {0x0C, 0x02, 'p', 's'};
static const uint8_t k92[] = {0x0C, 0x02, 's', 'r'};
static const uint8_t k93[] = {0x0C, 0x04, 's', 'e', 's', 'u'};
static const uint8_t k94[] = {0x0C, 0x04, 's', 'e', 'u', 'u'};
static const uint8_t k95[] = {0x0C, 0x03, 's', 'a', 'v'};
static const uint8_t k96[] = {0x0C, 0x03, 's', 'a', 'm'};
static const uint8_t k97[] = {0x0C, 0x03, 's', 'a', 'c'};
static const uint8_t k98[] = {0x0C, 0x04, 's', 'a', 's', 'p'};
static const uint8_t k99[] = {0x0C, 0x04, 's', 'a', 'e', 'p'};
static const uint8_t k100[] = {0x0C, 0x03, 's', 'b', 'a'};
static const uint8_t k101[] = {0x0C, 0x03, 's', 'b', 'e'};
static const uint8_t k102[] = {0x0C, 0x03, 's', 'b', 't'};
static const uint8_t k103[] = {0x0C, 0x04, 's', 'b', 'd', 'p'};
static const uint8_t k104[] = {0x0C, 0x04, 's', 'b', 'i', 'v'};
static const uint8_t k105[] = {0x0C, 0x02, 'i', 'v'};
static const uint8_t k106[] = {0x0C, 0x03, 'p', 'd', 'p'};
static const uint8_t k107[] = {0x0C, 0x04, 'p', 'd', 'p', 's'};
static const uint8_t k108[] = {0x0C, 0x04, 'p', 'd', 'p', 'i'};
static const uint8_t k109[] = {0x0C, 0x04, 'p', 'd', 'p', 't'};
static const uint8_t k110[] = {0x0C, 0x04, 's', 'e', 'r', 't'};
static const uint8_t k111[] = {0x0C, 0x03, 's', 'e', 's'};
static const uint8_t k112[] = {0x0C, 0x05, 'u', 'u', 'u', 'i', 'd'};
static const uint8_t k113[] = {0x0C, 0x05, 'e', 'c', 'd', 'h', 'i'};
static const uint8_t k114[] = {0x0C, 0x05, 'e', 'c', 'd', 'h', 's'};
static const uint8_t k115[] = {0x0C, 0x04, 'p', 'r', 's', 'n'};
static const uint8_t k116[] = {0x0C, 0x02, 'r', 'o'};
static const uint8_t k117[] = {0x0C, 0x03, 'r', 'k', 'o'};
static const uint8_t k118[] = {0x0C, 0x02, 't', 'f'};
static const uint8_t k119[] = {0x0C, 0x05, 'g', 'u', 'u', 'i', 'd'};
static const uint8_t k120[] = {0x0C, 0x02, 'b', 'k'};
static const uint8_t k121[] = {0x0C, 0x02, 'r', 'i'};
static const uint8_t k122[] = {0x0C, 0x02, 'r', 'f'};
static const uint8_t k123[] = {0x0C, 0x03, 'r', 't', 'i'};
static const uint8_t k124[] = {0x0C, 0x03, 'p', 's', 's'};
static const uint8_t k125[] = {0x0C, 0x04, 'p', 'm', 'k', 's'};
static const uint8_t k126[] = {0x0C, 0x05, 'p', 'c', 'm', 'k', 's'};
static const uint8_t k127[] = {0x0C, 0x02, 's', 'i'};
static const uint8_t k128[] = {0x0C, 0x03, 's', 'i', '2'};
static const uint8_t k129[] = {0x0C, 0x03, 't', 's', 'i'};
static const uint8_t k130[] = {0x0C, 0x04, 't', 's', 'i', '2'};
static const uint8_t k131[] = {0x0C, 0x06, 't', 'e', 'c', 'd', 'h', 's'};
static const uint8_t k132[] = {0x0C, 0x02, 's', 'v'};
static const uint8_t k133[] = {0x0C, 0x03, 's', 's', 't'};
static const uint8_t k134[] = {0x0C, 0x04, 's', 's', 's', 't'};
static const uint8_t k135[] = {0x0C, 0x03, 's', 'r', 's'};
static const uint8_t k136[] = {0x0C, 0x03, 'c', 'a', 'p'};
static const uint8_t k137[] = {0x0C, 0x06, 'p', 'c', 'c', 'l', 'a', 'o'};
static const uint8_t k138[] = {0x0C, 0x05, 'p', 'c', 'd', 'k', 'm'};
static const uint8_t k139[] = {0x0C, 0x04, 'p', 'c', 'u', 'm'};
static const uint8_t k140[] = {0x0C, 0x04, 'p', 'c', 'u', 'b'};
static const uint8_t k141[] = {0x0C, 0x04, 'p', 'c', 'u', 'c'};
static const uint8_t k142[] = {0x0C, 0x05, 'p', 'c', 'd', 'b', 'm'};
static const uint8_t k143[] = {0x0C, 0x05, 'p', 'c', 's', 'b', 'm'};
static const uint8_t k144[] = {0x0C, 0x03, 'k', 'b', 'v'};
static const uint8_t k145[] = {0x0C, 0x03, 'd', 'k', 'k'};
static const uint8_t k146[] = {0x0C, 0x04, 'r', 'e', 'f', 'c'};
static const uint8_t k147[] = {0x0C, 0x03, 'm', 'k', 'k'};
static const uint8_t k148[] = {0x0C, 0x05, 'p', 'c', 'm', 'k', 'm'};

extern "C" const uint8_t *const vks_der_keys[VKS_DER_KEY_COUNT] = {
    k0,
    k1,
    k2,
    k3,
    k4,
    k5,
    k6,
    k7,
    k8,
    k9,
    k10,
    k11,
    k12,
    k13,
    k14,
    k15,
    k16,
    k17,
    k18,
    k19,
    k20,
    k21,
    k22,
    k23,
    k24,
    k25,
    k26,
    k27,
    k28,
    k29,
    k30,
    k31,
    k32,
    k33,
    k34,
    k35,
    k36,
    k37,
    k38,
    k39,
    k40,
    k41,
    k42,
    k43,
    k44,
    k45,
    k46,
    k47,
    k48,
    k49,
    k50,
    k51,
    k52,
    k53,
    k54,
    k55,
    k56,
    k57,
    k58,
    k59,
    k60,
    k61,
    k62,
    k63,
    k64,
    k65,
    k66,
    k67,
    k68,
    k69,
    k70,
    k71,
    k72,
    k73,
    k74,
    k75,
    k76,
    k77,
    k78,
    k79,
    k80,
    k81,
    k82,
    k83,
    k84,
    k85,
    k86,
    k87,
    k88,
    k89,
    k90,
    k91,
    k92,
    k93,
    k94,
    k95,
    k96,
    k97,
    k98,
    k99,
    k100,
    k101,
    k102,
    k103,
    k104,
    k105,
    k106,
    k107,
    k108,
    k109,
    k110,
    k111,
    k112,
    k113,
    k114,
    k115,
    k116,
    k117,
    k118,
    k119,
    k120,
    k121,
    k122,
    k123,
    k124,
    k125,
    k126,
    k127,
    k128,
    k129,
    k130,
    k131,
    k132,
    k133,
    k134,
    k135,
    k136,
    k137,
    k138,
    k139,
    k140,
    k141,
    k142,
    k143,
    k144,
    k145,
    k146,
    k147,
    k148,
};
