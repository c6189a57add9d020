/*
 * Holds the two tables that turn a digest byte or a random draw into a word. The fingerprint code
 * uses the byte as the index directly, so moving, inserting or replacing an entry changes the
 * words shown for existing keys, and two devices with different tables would show different words
 * for the same key. The English table also supplies the last word of a pairing code when the
 * Chinese flag is set. The entries are decoded as UTF-8 when a word is picked, so this source has
 * to be stored and compiled as UTF-8.
 */
#include "app/pairing/pairing_words.h"

namespace vorblen {

// Index 0 is "amber", 102 is "palm" and 255 is "tide". The list runs alphabetically up to "zephyr"
// at 168 and starts again with "acorn" at 169, so sorting it as a whole would move entries. One
// entry too many does not compile, but one too few does, and leaves a null pointer at the end.
// Entries must not contain "-", which joins the parts of a code, and must stay distinct: with a
// duplicate, two different bytes would show the same word and a comparison by words could miss the
// difference.
const std::array<const char*, 256> kEnglishPairingWords = {
    "amber",   "anchor",   "apple",  "arrow",    "aspen",   "atlas",   "autumn",  "badge",   "bamboo",  "banjo",
    "basil",   "beacon",   "berry",  "birch",    "bison",   "bloom",   "blossom", "bridge",  "brook",   "bubble",
    "butter",  "cabin",    "cactus", "camel",    "candle",  "canyon",  "cedar",   "cello",   "cherry",  "cider",
    "cliff",   "clover",   "cobalt", "comet",    "coral",   "cotton",  "crane",   "crystal", "daisy",   "delta",
    "desert",  "dolphin",  "dove",   "dragon",   "dune",    "eagle",   "echo",    "ember",   "falcon",  "fern",
    "fiddle",  "flint",    "forest", "fossil",   "fox",     "garden",  "garnet",  "ginger",  "glacier", "grape",
    "harbor",  "hazel",    "heron",  "honey",    "indigo",  "island",  "ivory",   "jade",    "jasmine", "juniper",
    "kayak",   "kettle",   "kite",   "koala",    "lagoon",  "lantern", "lark",    "lemon",   "lily",    "linen",
    "lotus",   "lunar",    "magnet", "maple",    "marble",  "meadow",  "melon",   "mint",    "mirror",  "moon",
    "moss",    "nectar",   "nutmeg", "oak",      "oasis",   "ocean",   "olive",   "opal",    "orange",  "orchid",
    "otter",   "owl",      "palm",   "panda",    "paper",   "parrot",  "peach",   "pearl",   "pebble",  "pepper",
    "piano",   "pine",     "planet", "plum",     "pony",    "poppy",   "prairie", "quartz",  "quill",   "rabbit",
    "radish",  "raven",    "reef",   "ribbon",   "river",   "robin",   "rocket",  "rose",    "ruby",    "saddle",
    "saffron", "sage",     "salmon", "sapphire", "satin",   "shell",   "sierra",  "silver",  "sky",     "sparrow",
    "spruce",  "squirrel", "star",   "stone",    "storm",   "summit",  "sun",     "swan",    "tango",   "teal",
    "thistle", "thunder",  "tiger",  "timber",   "topaz",   "tulip",   "tundra",  "turtle",  "valley",  "velvet",
    "violet",  "walnut",   "whale",  "willow",   "winter",  "wren",    "yarrow",  "zebra",   "zephyr",  "acorn",
    "alpine",  "aurora",   "bayou",  "breeze",   "canoe",   "cinder",  "citrus",  "cocoa",   "copper",  "cosmos",
    "cricket", "dawn",     "denim",  "dusk",     "fable",   "field",   "finch",   "fjord",   "flute",   "frost",
    "galaxy",  "gecko",    "geyser", "granite",  "gravel",  "grove",   "gull",    "hammock", "harp",    "heather",
    "hill",    "horizon",  "husky",  "iris",     "jelly",   "jungle",  "kiwi",    "ladder",  "lake",    "lava",
    "leaf",    "lilac",    "lime",   "lynx",     "mango",   "marsh",   "meteor",  "mist",    "monsoon", "mural",
    "nebula",  "nest",     "noodle", "oyster",   "paddle",  "pansy",   "pasta",   "pecan",   "pelican", "petal",
    "pilot",   "pixel",    "prism",  "puffin",   "pumpkin", "quail",   "rain",    "raisin",  "ridge",   "rover",
    "sand",    "scarlet",  "shadow", "shore",    "silk",    "sleet",   "snow",    "sonnet",  "spice",   "spiral",
    "spring",  "sprout",   "stream", "sugar",    "sunset",  "tide",
};

// Two characters each, except entry 4, the product's name.
const std::array<const char*, 256> kChinesePairingWords = {
    "火山", "岩柱", "清响", "晨雾", "沃布伦", "浅滩", "珊瑚", "贝壳", "浪花", "潮汐", "灯塔", "港湾", "海鸥", "白帆",
    "渔火", "沙洲", "星河", "月光", "朝阳",   "晚霞", "彩虹", "流云", "细雨", "雪花", "冰川", "春风", "秋叶", "夏荷",
    "冬梅", "松林", "竹影", "柳岸", "山谷",   "溪流", "瀑布", "湖泊", "草原", "沙丘", "绿洲", "峡湾", "高原", "丘陵",
    "平川", "石桥", "古道", "驿站", "城门",   "钟楼", "茶杯", "竹篮", "木椅", "铜镜", "瓷瓶", "纸鸢", "灯笼", "风铃",
    "书架", "琴弦", "画卷", "墨砚", "笔架",   "剪刀", "针线", "纽扣", "苹果", "橘子", "葡萄", "樱桃", "西瓜", "荔枝",
    "芒果", "柠檬", "草莓", "蜜桃", "椰子",   "石榴", "菠萝", "甜瓜", "核桃", "板栗", "熊猫", "白鹤", "麋鹿", "骏马",
    "黄莺", "喜鹊", "孔雀", "海豚", "鲸鱼",   "企鹅", "松鼠", "兔子", "蜻蜓", "蝴蝶", "萤火", "燕子", "琥珀", "翡翠",
    "珍珠", "玛瑙", "水晶", "碧玉", "白银",   "黄金", "青铜", "宝石", "云母", "玉石", "明珠", "紫晶", "金砂", "银河",
    "红枫", "青苔", "蓝天", "白云", "黑檀",   "紫藤", "金桂", "绿萝", "橙花", "杏花", "桃花", "梨花", "兰草", "菊花",
    "荷叶", "莲蓬", "面包", "米饭", "饺子",   "汤圆", "年糕", "豆浆", "馒头", "包子", "糖果", "蛋糕", "奶茶", "咖啡",
    "果汁", "蜂蜜", "芝麻", "花生", "钢琴",   "吉他", "小号", "鼓点", "笛声", "琵琶", "二胡", "古筝", "口琴", "竖琴",
    "铃鼓", "号角", "歌谣", "乐章", "节拍",   "和弦", "地图", "指南", "罗盘", "帆船", "木舟", "火车", "单车", "飞艇",
    "气球", "风筝", "雪橇", "马车", "滑板",   "列车", "航线", "码头", "窗台", "庭院", "花园", "阳台", "走廊", "屋檐",
    "楼梯", "阁楼", "门环", "篱笆", "木门",   "石阶", "回廊", "凉亭", "水井", "炉火", "清晨", "正午", "黄昏", "午夜",
    "春分", "夏至", "秋分", "冬至", "立春",   "小满", "白露", "霜降", "谷雨", "惊蛰", "清明", "大寒", "微笑", "拥抱",
    "问候", "晴朗", "温暖", "安静", "明亮",   "轻快", "自在", "从容", "欢喜", "平安", "吉祥", "如意", "顺利", "圆满",
    "北斗", "天狼", "织女", "牛郎", "启明",   "极光", "流星", "彗星", "星云", "月亮", "太阳", "日出", "日落", "晴空",
    "雷声", "闪电", "稻田", "麦穗", "棉花",   "茶园", "果园", "菜园", "牧场", "渔村", "山村", "小镇", "农舍", "磨坊",
    "水车", "谷仓", "粮仓", "瓜棚",
};

}  // namespace vorblen
