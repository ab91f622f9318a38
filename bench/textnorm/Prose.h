/*
 * Holds a fixed table of sentences by language and builds documents of a wanted size from it. One
 * entry of the table goes to the generator together with a byte count and a layout. The generator
 * keeps no state between calls: it seeds its own random engine with a constant, so the text
 * depends only on those three inputs. Sizes count UTF-8 bytes, so a Hindi or Japanese document
 * holds fewer characters than an English one of the same size.
 */
#pragma once

// Ordinary prose for the long-text benchmark: a few sentences a language, written for it,
// most of them holding a number, a date, a time, an amount or a measure among plain words.
// A document strings them together as paragraphs, or as one line.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace textnorm::bench {

struct Prose {
    // A plain pointer that owns nothing, as is `between`. The table fills both with string
    // literals, which live as long as the program; an entry built elsewhere must point at text
    // that outlives it.
    const char* code;
    // Written between two sentences of a paragraph: a blank, or nothing where the script sets
    // sentences side by side.
    const char* between;
    // Must hold at least one sentence, since its size is the divisor when one is drawn. A line
    // break inside a sentence would break the one-line layout. Number and order decide which
    // sentence a random value picks, so adding, removing or moving one changes the documents, and
    // timings no longer compare with those taken before.
    std::vector<std::string> sentences;
};

inline const std::vector<Prose>& prose() {
    // Built on the first call and shared by later ones, so references into it stay valid until the
    // program ends. The codes are the same seven that LongTextOptions lists as its default
    // languages.
    static const std::vector<Prose> all = {
        {"en",
         " ",
         {"The committee met on March 3, 2024 to review the budget for the coming year.",
          "Attendance was good: 42 of the 57 members came, and 3 sent written comments.",
          "The treasurer reported that spending had risen by 12% since the last meeting.",
          "Most of the increase came from travel, which cost $4,250 more than planned.",
          "She suggested that the group hold more of its sessions online.",
          "A member asked whether the hall could still be booked for the autumn fair.",
          "The caretaker said it is free from 9:30 am until 5 pm on Saturdays.",
          "Everyone agreed to set the fee for each stall at £15.",
          "The new path behind the library is about 2.5 km long and took 6 weeks to build.",
          "Volunteers planted 120 trees along it during the first weekend of May.",
          "The chair thanked them and read a letter from the school.",
          "Questions about the minutes can be sent to the secretary before the 21st.",
          "The next meeting will start at 7:15 pm in room 4.",
          "It closed a little after eight, once the last item had been settled."}},
        {"de",
         " ",
         {"Der Ausschuss traf sich am 3. März 2024, um den Haushalt zu prüfen.",
          "Es kamen 42 von 57 Mitgliedern, und 3 schickten schriftliche Anmerkungen.",
          "Die Kassenwartin berichtete, dass die Ausgaben um 12 % gestiegen seien.",
          "Der größte Teil entfiel auf Reisen, die 4.250 € mehr kosteten als geplant.",
          "Sie schlug vor, mehr Sitzungen im Netz abzuhalten.", "Ein Mitglied fragte, ob der Saal für das Herbstfest noch frei sei.",
          "Der Hausmeister sagte, er sei samstags von 9:30 Uhr bis 17 Uhr frei.",
          "Alle waren einverstanden, die Gebühr für jeden Stand auf 15 € festzulegen.",
          "Der neue Weg hinter der Bücherei ist etwa 2,5 km lang.", "Freiwillige pflanzten am ersten Wochenende im Mai 120 Bäume.",
          "Die Vorsitzende dankte ihnen und las einen Brief der Schule vor.",
          "Fragen zum Protokoll gehen bis zum 21. Juni an das Sekretariat.", "Die nächste Sitzung beginnt um 19:15 Uhr in Raum 4.",
          "Sie endete kurz nach acht, als der letzte Punkt erledigt war."}},
        {"es",
         " ",
         {"El comité se reunió el 3 de marzo de 2024 para revisar el presupuesto.",
          "Asistieron 42 de los 57 miembros, y 3 enviaron comentarios por escrito.",
          "La tesorera informó de que el gasto había subido un 12 % desde la última reunión.",
          "La mayor parte se debió a los viajes, que costaron 4.250 € más de lo previsto.", "Propuso celebrar más sesiones en línea.",
          "Un miembro preguntó si aún se podía reservar la sala para la feria de otoño.",
          "El conserje dijo que está libre los sábados de 9:30 a 17:00.", "Todos acordaron fijar la cuota de cada puesto en 15 €.",
          "El nuevo camino detrás de la biblioteca mide unos 2,5 km.",
          "Los voluntarios plantaron 120 árboles durante el primer fin de semana de mayo.",
          "La presidenta les dio las gracias y leyó una carta de la escuela.",
          "Las preguntas sobre el acta se envían a la secretaría antes del día 21.",
          "La próxima reunión empezará a las 19:15 en la sala 4.", "Terminó poco después de las ocho, con el último punto resuelto."}},
        {"fr",
         " ",
         {"Le comité s'est réuni le 3 mars 2024 pour examiner le budget.",
          "Sur 57 membres, 42 étaient présents et 3 ont envoyé des remarques écrites.",
          "La trésorière a indiqué que les dépenses avaient augmenté de 12 pour cent.",
          "L'essentiel venait des déplacements, qui ont coûté 4 250 euros de plus que prévu.",
          "Elle a proposé de tenir davantage de séances en ligne.",
          "Un membre a demandé si la salle était encore libre pour la fête d'automne.",
          "Le gardien a répondu qu'elle est libre le samedi de 9 h 30 à 17 h.",
          "Tous ont accepté de fixer le prix de chaque stand à 15 euros.",
          "Le nouveau chemin derrière la bibliothèque mesure environ 2,5 kilomètres.",
          "Les bénévoles y ont planté 120 arbres pendant le 1er week-end de mai.",
          "La présidente les a remerciés et a lu une lettre de l'école.",
          "Les questions sur le compte rendu sont à envoyer avant le 21 juin.",
          "La prochaine réunion aura lieu le 5 avril dans la salle 4.", "La séance a pris fin un peu après huit heures."}},
        {"hi",
         " ",
         {"समिति की बैठक 3 मार्च 2024 को बजट की समीक्षा के लिए हुई।", "57 में से 42 सदस्य आए और 3 ने लिखित सुझाव भेजे।",
          "कोषाध्यक्ष ने बताया कि पिछली बैठक के बाद खर्च 12% बढ़ गया है।", "ज़्यादातर बढ़ोतरी यात्रा पर हुई, जिस पर ₹4,250 अधिक लगे।",
          "उन्होंने सुझाव दिया कि अधिक बैठकें ऑनलाइन हों।", "एक सदस्य ने पूछा कि क्या शरद मेले के लिए हॉल अभी भी मिल सकता है।",
          "चौकीदार ने कहा कि शनिवार को हॉल 9:30 से 17:00 तक खाली रहता है।", "सबने हर स्टॉल का शुल्क ₹150 रखने पर सहमति दी।",
          "पुस्तकालय के पीछे का नया रास्ता लगभग 2.5 km लंबा है।", "स्वयंसेवकों ने मई के पहले सप्ताहांत में 120 पेड़ लगाए।",
          "अध्यक्ष ने उनका धन्यवाद किया और स्कूल का एक पत्र पढ़ा।", "कार्यवृत्त पर प्रश्न 21/06/2024 से पहले सचिव को भेजें।",
          "अगली बैठक 19:15 पर कमरा 4 में शुरू होगी।", "आखिरी विषय तय होने के बाद बैठक आठ बजे के कुछ देर बाद समाप्त हुई।"}},
        {"ja",
         "",
         {"委員会は2024年3月3日に予算を検討するために開かれた。", "会員57人のうち42人が出席し、3人が書面で意見を寄せた。",
          "会計係は、前回の会合から支出が12%増えたと報告した。", "増えた分の多くは旅費で、予定より4,250円多くかかった。",
          "彼女は、会合をもっとオンラインで開くことを提案した。", "秋の市のためにホールをまだ予約できるかと尋ねた会員がいた。",
          "管理人によると、土曜日は午前9時30分から午後5時まで空いている。", "各店の出店料を1,500円にすることで全員が一致した。",
          "図書館の裏の新しい小道は約2.5キロメートルある。", "ボランティアは5月の最初の週末に120本の木を植えた。",
          "議長は彼らに礼を述べ、学校からの手紙を読み上げた。", "議事録についての質問は21日までに書記へ送ってほしい。",
          "次の会合は19:15から4号室で始まる。", "最後の議題が片付いた八時過ぎに会は終わった。"}},
        {"zh",
         "",
         {"委员会于2024年3月3日开会审议预算。", "57名成员中有42人出席，另有3人提交了书面意见。",
          "财务报告说，自上次会议以来支出增加了12%。", "增加的部分主要是差旅费，比计划多花了4,250元。",
          "她建议更多的会议改在网上进行。", "有成员问秋季集市还能不能预订礼堂。", "管理员说礼堂每周六9:30到17:00都空着。",
          "大家同意把每个摊位的费用定为150元。", "图书馆后面的新小路大约长2.5公里。", "志愿者在五月的第1个周末种了120棵树。",
          "主席向他们表示感谢，并宣读了学校的来信。", "对会议记录有疑问的请在21日前告诉秘书。", "下次会议19:15在4号房间开始。",
          "最后一项议题解决后，会议在八点多结束。"}},
    };
    return all;
}

// About `bytes` bytes of the language's prose, the same every run: sentences drawn in turn,
// three to seven a paragraph, paragraphs apart by an empty line; or, with `oneLine`, all of them
// on one line.
inline std::string proseDocument(const Prose& p, std::size_t bytes, bool oneLine) {
    // The C++ standard fixes the number sequence of mt19937 for a given seed, and the plain
    // remainders below keep the draws the same across standard libraries; the results of
    // uniform_int_distribution may differ between them.
    std::mt19937 rng(7);
    std::string out;
    // The remainder is 0 to 4, which gives the three to seven sentences. This draw is made for the
    // one-line layout too, so both layouts start with the same sentences and part ways at the
    // first paragraph break, where only the paragraph layout draws again.
    std::size_t inParagraph = 0, paragraphLength = 3 + rng() % 5;
    // The size is tested between sentences, so a document ends with a whole one and no character
    // is cut. It may run past `bytes` by less than a separator and a sentence: with 60-byte
    // sentences, a one-byte blank and 100 wanted, it grows from 60 to 121 and stops. Zero bytes
    // give an empty string. As `bytes` matters only here, a shorter document is the beginning of a
    // longer one in the same language and layout.
    while (out.size() < bytes) {
        if (!out.empty()) {
            // The separator is written before a sentence, not after it, so the document neither
            // starts nor ends with one. The empty line replaces `between` at a break, which leaves
            // no trailing blank on the paragraph.
            if (!oneLine && inParagraph == paragraphLength) {
                out += "\n\n";
                inParagraph = 0;
                paragraphLength = 3 + rng() % 5;
            } else {
                out += p.between;
            }
        }
        // Each draw is independent, so a sentence can come up again at once, and a short document
        // may miss many of them.
        out += p.sentences[rng() % p.sentences.size()];
        ++inParagraph;
    }
    return out;
}

} // namespace textnorm::bench
